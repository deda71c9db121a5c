"""The value types a Camera gives and takes: plain frozen dataclasses, no library needed."""

import dataclasses

from . import _native


@dataclasses.dataclass(frozen=True)
class ObjectParameters:
    """What a camera's conversions apply to read an object's temperature, not a black body's.

    emissivity               0.01 to 1: the fraction of a black body's radiation the surface emits
    reflected_temperature    the apparent temperature of the surroundings it reflects, degrees C
    atmosphere_temperature   the air between camera and object, degrees C
    atmosphere_transmission  0.01 to 1: the fraction the air passes

    The defaults are neutral: the conversions then read a black body, bit for
    bit as without object parameters. The library keeps them in 32-bit floats,
    so a value read back is the nearest float32 of the one set (0.3 reads
    0.30000001192092896).
    """

    emissivity: float = 1.0
    reflected_temperature: float = 24.0
    atmosphere_temperature: float = 24.0
    atmosphere_transmission: float = 1.0

    @classmethod
    def _from_native(cls, p):
        return cls(p.emissivity, p.reflectedTemperature, p.atmosphereTemperature, p.atmosphereTransmission)


@dataclasses.dataclass(frozen=True)
class Message:
    """A message the library would show in a message box.

    text and caption as the user would see them (decoded from code page
    936, their raw_ bytes beside them); english and english_caption their
    meaning in English, from the library's table of its messages ("" where
    it has none).
    """

    text: str
    caption: str
    style: int
    raw_text: bytes
    raw_caption: bytes
    english: str = ""
    english_caption: str = ""

    def __str__(self):
        return _native.message_line(self.text, self.caption, self.english, self.english_caption)


@dataclasses.dataclass(frozen=True)
class StreamStatistics:
    """Counters of a camera's stream: while it is open, or as they stood when it closed."""

    datagrams_received: int
    ignored_foreign_source: int
    ignored_not_frame: int
    ignored_bad_length: int
    ignored_bad_segment: int
    frames_completed: int
    frames_dropped: int
    frames_handed_over: int
    frames_delivered: int
    hand_overs_merged: int
    last_latency_ns: int
    receive_buffer_bytes: int
    session_open: bool
    datagrams_dropped_by_system: int = 0  # full socket buffer (Linux); 0 on Windows

    @property
    def ignored(self):
        return (self.ignored_foreign_source + self.ignored_not_frame + self.ignored_bad_length
                + self.ignored_bad_segment)

    @classmethod
    def _from_native(cls, s):
        return cls(s.datagramsReceived, s.ignoredForeignSource, s.ignoredNotFrame, s.ignoredBadLength,
                   s.ignoredBadSegment, s.framesCompleted, s.framesDropped, s.framesHandedOver,
                   s.framesDelivered, s.handOversMerged, s.lastLatencyNs, s.receiveBufferBytes,
                   bool(s.sessionOpen), s.datagramsDroppedBySystem)


@dataclasses.dataclass(frozen=True)
class CameraParameters:
    """The camera parameter block of the calibration-set file read last."""

    coefficients: tuple          # c0 .. c4 of P(x), constant term first; x = T - reference
    reference_temperature: float
    temperature_offset: float
    raw: bytes                   # all 116 bytes, reserved ones included

    def polynomial(self, x):
        """P(x): the gray level of a temperature x degrees above the reference."""
        c = self.coefficients
        return c[0] + c[1] * x + c[2] * x * x + c[3] * x * x * x + c[4] * x * x * x * x


@dataclasses.dataclass(frozen=True)
class CalibrationFile:
    name: str
    temperature: float  # the ambient temperature the file is for (0 for the default file)


@dataclasses.dataclass(frozen=True)
class CalibrationStatus:
    """Which calibration is in use."""

    source: str                  # "none", "file", "interpolated" or "default-file"
    ambient_temperature: float   # the ambient temperature of the last selection (0 before)
    files: tuple                 # CalibrationFile: one, or two (lower, upper) when interpolated
    camera_number: str
