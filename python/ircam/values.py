"""The value types a Camera gives and takes: plain frozen dataclasses, no library needed."""

from __future__ import annotations

import dataclasses
import os
from typing import Any, Union

from . import _native

# A file or folder as the package takes it.
PathLike = Union[str, "os.PathLike[str]"]


@dataclasses.dataclass(frozen=True)
class ObjectParameters:
    """What a camera's conversions apply to read an object's temperature, not a black body's.

    The defaults are neutral: the conversions then read a black body, bit for
    bit as without object parameters. The library keeps them in 32-bit floats,
    so a value read back is the nearest float32 of the one set (0.3 reads
    0.30000001192092896).

    Parameters
    ----------
    emissivity : float
        0.01 to 1: the fraction of a black body's radiation the surface emits.
    reflected_temperature : float
        The apparent temperature of the surroundings it reflects, degrees C.
    atmosphere_temperature : float
        The air between camera and object, degrees C.
    atmosphere_transmission : float
        0.01 to 1: the fraction the air passes.
    """

    emissivity: float = 1.0
    reflected_temperature: float = 24.0
    atmosphere_temperature: float = 24.0
    atmosphere_transmission: float = 1.0

    @classmethod
    def _from_native(cls, p: Any) -> ObjectParameters:
        return cls(p.emissivity, p.reflectedTemperature, p.atmosphereTemperature, p.atmosphereTransmission)


@dataclasses.dataclass(frozen=True)
class Message:
    """A message the library would show in a message box.

    str(message) is the line the package logs: "提示: 校验完成 (Notice:
    Calibration finished.)", without the part in parentheses where the
    library has no English for the text.

    Attributes
    ----------
    text, caption : str
        As the user would see them, decoded from code page 936.
    style : int
        The message box style (MB_OK, MB_ICONWARNING, ...).
    raw_text, raw_caption : bytes
        The library's bytes of them.
    english, english_caption : str
        Their meaning in English, from the library's table of its messages
        ("" where it has none).
    """

    text: str
    caption: str
    style: int
    raw_text: bytes
    raw_caption: bytes
    english: str = ""
    english_caption: str = ""

    def __str__(self) -> str:
        return _native.message_line(self.text, self.caption, self.english, self.english_caption)


@dataclasses.dataclass(frozen=True)
class StreamStatistics:
    """Counters of a camera's stream: while it is open, or as they stood when it closed.

    Attributes
    ----------
    datagrams_received : int
        Every datagram the socket delivered.
    ignored_foreign_source : int
        Datagrams not from the camera's address.
    ignored_not_frame : int
        Datagrams whose kind, code or tag bytes are not those of a frame.
    ignored_bad_length : int
        Frame datagrams shorter than 40,974 bytes.
    ignored_bad_segment : int
        Frame datagrams of a segment index above 15.
    frames_completed : int
        Frames that arrived whole.
    frames_dropped : int
        Frames lost to a missing, repeated or late segment.
    frames_handed_over : int
        Every other completed frame, given to the delivery thread.
    frames_delivered : int
        Frames the delivery thread finished (the callback made).
    hand_overs_merged : int
        Hand-overs replaced by a newer one before the delivery took them.
    last_latency_ns : int
        From the last datagram of a frame to its callback.
    receive_buffer_bytes : int
        The socket receive buffer the system granted.
    session_open : bool
        Whether the camera's session runs.
    datagrams_dropped_by_system : int
        Dropped by the system while the socket's receive buffer was full
        (Linux; always 0 on Windows).
    """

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
    datagrams_dropped_by_system: int = 0

    @property
    def ignored(self) -> int:
        """Every datagram ignored, the four reasons summed."""
        return (self.ignored_foreign_source + self.ignored_not_frame + self.ignored_bad_length
                + self.ignored_bad_segment)

    @classmethod
    def _from_native(cls, s: Any) -> StreamStatistics:
        return cls(s.datagramsReceived, s.ignoredForeignSource, s.ignoredNotFrame, s.ignoredBadLength,
                   s.ignoredBadSegment, s.framesCompleted, s.framesDropped, s.framesHandedOver,
                   s.framesDelivered, s.handOversMerged, s.lastLatencyNs, s.receiveBufferBytes,
                   bool(s.sessionOpen), s.datagramsDroppedBySystem)


@dataclasses.dataclass(frozen=True)
class CameraParameters:
    """The camera parameter block of the calibration-set file read last.

    Attributes
    ----------
    coefficients : tuple of float
        c0 .. c4 of P(x), constant term first; x = T - reference.
    reference_temperature : float
        The reference of P, degrees C.
    temperature_offset : float
        The block's temperature offset.
    raw : bytes
        All 116 bytes of the block, reserved ones included.
    """

    coefficients: tuple[float, ...]
    reference_temperature: float
    temperature_offset: float
    raw: bytes

    def polynomial(self, x: float) -> float:
        """P(x): the gray level of a temperature x degrees above the reference.

        Parameters
        ----------
        x : float
            Degrees above reference_temperature.

        Returns
        -------
        float
        """
        c = self.coefficients
        return c[0] + c[1] * x + c[2] * x * x + c[3] * x * x * x + c[4] * x * x * x * x


@dataclasses.dataclass(frozen=True)
class CalibrationFile:
    """One calibration-set file in use.

    Attributes
    ----------
    name : str
        Its file name.
    temperature : float
        The ambient temperature the file is for (0 for the default file).
    """

    name: str
    temperature: float


@dataclasses.dataclass(frozen=True)
class CalibrationStatus:
    """Which calibration is in use.

    Attributes
    ----------
    source : str
        "none", "file", "interpolated" or "default-file".
    ambient_temperature : float
        The ambient temperature of the last selection (0 before one).
    files : tuple of CalibrationFile
        One, or two (lower, upper) when interpolated; () with none.
    camera_number : str
        The camera number of the calibration set.
    """

    source: str
    ambient_temperature: float
    files: tuple[CalibrationFile, ...]
    camera_number: str
