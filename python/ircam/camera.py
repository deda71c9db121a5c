"""The camera as a Python object: a device session, its frames, temperatures and calibration."""

import ctypes
import collections
import dataclasses
import ipaddress
import logging
import math
import os
import socket
import sys
import threading
import time
import warnings

import numpy as np

from . import _native
from ._frame import Frame
from ._queue import FrameQueue

log = logging.getLogger("ircam")

DEFAULT_ADDRESS = "192.168.1.166"
CAMERA_PORT = 6351
FRAME_SHAPE = (_native.ROTATED_HEIGHT, _native.ROTATED_WIDTH)  # rows, columns

# The library's message texts, code page 936.
# "请盖上摄像头镜头盖后, 按确定" (cover the camera lens, then press OK)
COVER_LENS_PROMPT = (b"\xc7\xeb\xb8\xc7\xc9\xcf\xc9\xe3\xcf\xf1\xcd\xb7\xbe\xb5\xcd\xb7\xb8\xc7\xba\xf3"
                     b"\x2c\x20\xb0\xb4\xc8\xb7\xb6\xa8")
# "校验完成" (calibration finished)
CALIBRATION_FINISHED = b"\xd0\xa3\xd1\xe9\xcd\xea\xb3\xc9"

AMBIENT_MIN, AMBIENT_MAX = 5.0, 40.0


class IrcamError(Exception):
    """A call of the library failed; the message says why.

    function: the export that failed (or None), result: what it returned.
    """

    def __init__(self, reason, function=None, result=None):
        super().__init__(reason)
        self.reason = reason
        self.function = function
        self.result = result


class OpenError(IrcamError):
    """OpenDevice did not start a device session."""


class FrameTimeout(IrcamError, TimeoutError):
    """No frame arrived in time."""


class CalibrationTimeout(IrcamError, TimeoutError):
    """A lens-cap calibration did not finish in time."""


class CalibrationMissing(IrcamError):
    """No calibration set is loaded, and the Camera requires one (require_calibration=True)."""


class CalibrationWarning(UserWarning):
    """No calibration set is loaded: every pixel corrects to 0, the temperatures mean nothing."""


@dataclasses.dataclass(frozen=True)
class Message:
    """A message the library would show in a message box."""

    text: str
    caption: str
    style: int
    raw_text: bytes
    raw_caption: bytes


@dataclasses.dataclass(frozen=True)
class StreamStatistics:
    """Counters of the current (or last) device session's stream."""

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


_SOURCES = {
    _native.CALIBRATION_NONE: "none",
    _native.CALIBRATION_FILE: "file",
    _native.CALIBRATION_INTERPOLATED: "interpolated",
    _native.CALIBRATION_DEFAULT_FILE: "default-file",
}


def _decode(raw):
    return raw.decode("cp936", errors="replace")


def _port_taken(port=CAMERA_PORT):
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.bind(("0.0.0.0", port))
        return False
    except OSError:
        return True
    finally:
        probe.close()


def _default_message_sink(text, caption, style):
    log.warning("library message: %s: %s", _decode(caption), _decode(text))


_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def _warn(message, category):
    """message as a warning of the "ircam" logger and through warnings.warn, the
    latter pointing at the first caller outside this package."""
    log.warning("%s", message)
    level, frame = 1, sys._getframe(0)
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == _PACKAGE_DIR:
        level, frame = level + 1, frame.f_back
    warnings.warn(message, category, stacklevel=level)


class Camera:
    """One device session of the camera library.

        with ircam.Camera(address="127.0.0.2", library="./libircam.so") as cam:
            frame = cam.frames(1)[0]             # ircam.Frame: numpy.uint16, shape (640, 512)
            print(frame.number, frame.time_ns)   # its number in the session, its arrival time
            celsius = cam.temperature_map(frame) # numpy.float32, same shape

    The library keeps one session and one calibration per process: at most
    one Camera is open at a time, and the calibration and temperature calls
    act on the process-wide state, open or not. The library builds its list
    of calibration files from the current directory and opens them in its
    own folder: run the process in the folder of the library.

    Frames are copied out of the library's callback into a queue of
    queue_size frames; when the consumer falls behind, the oldest frame is
    dropped and counted (queue_dropped). Every wait for a frame ends after
    timeout seconds with FrameTimeout. Each frame is an ircam.Frame, a
    numpy.uint16 array that also carries its number in the session and its
    arrival time (number, monotonic_ns, time_ns).

    on_message(Message) receives the library's messages other than the
    lens-cap prompts (default: logged as warnings of the "ircam" logger);
    it runs on the library's thread, which waits until it returns.

    When no calibration set is loaded (no kivset*.kiv found) the frames are
    all zeros: open() and the first frame read then warn (CalibrationWarning
    and the "ircam" logger); with require_calibration=True open() raises
    CalibrationMissing instead, with the session closed again.
    """

    def __init__(self, address=DEFAULT_ADDRESS, library=None, *, queue_size=16, timeout=5.0,
                 room_temperature=24.0, room_gray=None, on_message=None, require_calibration=False):
        try:
            ipaddress.IPv4Address(address)
        except ValueError:
            raise ValueError(f"camera address {address!r} is not a dotted-decimal IPv4 address") from None
        self.address = address
        self.timeout = timeout
        self.on_message = on_message
        self.require_calibration = require_calibration
        self._native, self.library_origin = _native.load(library)
        self._queue = FrameQueue(queue_size)
        self._queue.close()
        self._open = False
        self._room_temperature = float(room_temperature)
        self._room_gray = room_gray
        self._view = np.ctypeslib.as_array(self._native.frame_buffer).reshape(FRAME_SHAPE)
        self._skip_frames = 0
        self._frame_number = 0  # frames received from the library in this session
        self._first_frame_read = False
        self._lens = None  # the lens-cap calibration under way: a dict of its events and callback
        # The last 100 Messages received while open, the lens-cap ones included.
        self.messages = collections.deque(maxlen=100)

    # ---- session ----------------------------------------------------------
    @property
    def library_path(self):
        """The library file in use; library_origin says how it was found."""
        return self._native.path

    def __repr__(self):
        state = "open" if self._open else "closed"
        return (f"<ircam.Camera {self.address} {state}, library {self._native.path} "
                f"({self.library_origin})>")

    @property
    def is_open(self):
        return self._open

    def open(self):
        """Starts the device session; OpenError with the reason when it does not start."""
        native = self._native
        with native.lock:
            if self._open:
                return self
            if native.owner is not None:
                raise IrcamError("another Camera of this process has the device session open "
                                 "(the library has one per process); close it first")
            native.owner = self
            native.message_sink = self._on_message
        self._queue.open()
        self._skip_frames = 0
        self._frame_number = 0
        native.PutCameraIPAddress(self.address.encode("ascii"))
        result = native.OpenDevice(None, 0, native.frame_callback, native.frame_buffer)
        if result != 1:
            with native.lock:
                native.owner = None
                native.message_sink = None
            self._queue.close()
            reason = "the library could not start the device session"
            if _port_taken():
                reason += (f": UDP port {CAMERA_PORT} is taken by another program "
                           f"(find it with: ss -ulpn 'sport = :{CAMERA_PORT}')")
            else:
                reason += ": the network could not start or a thread could not be created"
            raise OpenError(reason, "OpenDevice", result)
        self._open = True
        self._first_frame_read = False
        self.set_room(self._room_temperature, self._room_gray)
        missing = self._calibration_missing()
        if missing is None and self.require_calibration and not self._native.has_calibration_status:
            missing = (f"{self._native.path} has no GetCalibrationStatus, so the calibration required "
                       "cannot be confirmed")
        if missing is not None:
            if self.require_calibration:
                self.close()
                raise CalibrationMissing(missing, "GetCalibrationStatus")
            _warn(f"camera {self.address} opened without calibration: {missing}", CalibrationWarning)
        return self

    def close(self):
        """Stops the session (takes about 0.3 to 1.3 s). Frames still queued stay readable."""
        native = self._native
        if not self._open:
            return
        native.CloseDevice()
        self._open = False
        self._queue.close()
        with native.lock:
            if native.owner is self:
                native.owner = None
                native.message_sink = None

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    # ---- frames -------------------------------------------------------------
    # On the library's delivery thread: copy the frame out before returning.
    def _deliver(self, buffer):
        try:
            number, monotonic_ns, time_ns = self._arrival()
            if self._skip_frames:
                self._skip_frames -= 1
                return
            self._queue.put(Frame.arrived(self._view, number, monotonic_ns, time_ns))
        except Exception:  # nothing may escape into the library's thread
            log.exception("frame callback failed")

    # What a frame carries besides its pixels, taken as it arrives: the
    # flat exports give the callback nothing else, so the number counts the
    # frames this session received and the times are read here.
    def _arrival(self):
        monotonic_ns, time_ns = time.monotonic_ns(), time.time_ns()
        self._frame_number += 1
        return self._frame_number, monotonic_ns, time_ns

    @property
    def queue_dropped(self):
        """Frames dropped because the queue was full."""
        return self._queue.dropped

    @property
    def frames_received(self):
        """Frames copied out of the library into the queue since the Camera was made."""
        return self._queue.received

    @property
    def queued(self):
        return len(self._queue)

    def discard_frames(self):
        """Empties the queue."""
        self._queue.clear()

    def next_frame(self, timeout=None):
        """The oldest queued frame, waiting at most timeout (default: the Camera's) seconds."""
        timeout = self.timeout if timeout is None else timeout
        frame = self._queue.get(timeout)
        if frame is None:
            raise FrameTimeout(self._why_no_frame(timeout))
        return self._read(frame)

    # Every frame handed to the caller passes here.
    def _read(self, frame):
        if not self._first_frame_read:
            self._first_frame_read = True
            missing = self._calibration_missing()
            if missing is not None:
                _warn(f"the first frame read from camera {self.address} (number {frame.number}) has no "
                      f"calibration: {missing}", CalibrationWarning)
        return frame

    def frames(self, n, timeout=None):
        """A list of the next n frames; each is waited for at most timeout seconds."""
        return [self.next_frame(timeout) for _ in range(n)]

    def __iter__(self):
        """Frames as they come, until the session closes and the queue is empty.

        A wait longer than the Camera's timeout raises FrameTimeout.
        """
        while True:
            if not self._open and not len(self._queue):
                return
            frame = self._queue.get(self.timeout)
            if frame is not None:
                yield self._read(frame)
            elif self._open:
                raise FrameTimeout(self._why_no_frame(self.timeout))

    def _why_no_frame(self, timeout):
        if not self._open:
            return "the device session is not open"
        s = self.stream_statistics()
        head = f"no frame within {timeout:g} s from camera {self.address}: "
        # With the camera on this machine the library's own start command
        # comes back to its socket as one foreign datagram.
        from_camera = s.datagrams_received - s.ignored_foreign_source
        if from_camera == 0 and s.ignored_foreign_source <= 1:
            return head + (f"no datagram arrived from it on UDP port {CAMERA_PORT}; check that the camera "
                           "is on this network and powered, and that the firewall lets the port in")
        if from_camera == 0:
            return head + (f"{s.ignored_foreign_source} datagrams came, all from other addresses; "
                           "check the camera address")
        if s.frames_completed == 0 and s.frames_dropped:
            return head + (f"{s.frames_dropped} frame(s) arrived incomplete; the socket receive buffer "
                           f"is {s.receive_buffer_bytes} bytes")
        return head + (f"the stream stopped ({s.datagrams_received} datagrams, {s.frames_completed} "
                       f"frames completed, {s.frames_delivered} delivered)")

    def stream_statistics(self):
        stats, copied = self._native.stream_statistics()
        if copied < 0:
            raise IrcamError("GetStreamStatistics refused the request", "GetStreamStatistics", copied)
        return StreamStatistics._from_native(stats)

    # ---- temperatures -----------------------------------------------------------
    @property
    def room_temperature(self):
        return self._room_temperature

    @property
    def room_gray(self):
        """The gray value of the room temperature: as set, or P(room - T0) of the calibration."""
        if self._room_gray is not None:
            return self._room_gray
        p = self.camera_parameters()
        g = p.polynomial(self._room_temperature - p.reference_temperature)
        if not math.isfinite(g):
            return 0
        return int(min(65535, max(0, round(g))))

    def set_room(self, temperature, gray=None):
        """The room temperature and its gray value, the reference of every conversion.

        gray None: taken from the calibration polynomial at each conversion.
        """
        self._room_temperature = float(temperature)
        self._room_gray = None if gray is None else int(gray) & 0xFFFF
        self._native.SetShiWen(self._room_temperature, self.room_gray)

    def _reference(self, room_gray):
        gray = self.room_gray if room_gray is None else int(room_gray) & 0xFFFF
        self._native.SetShiWen(self._room_temperature, gray)
        return gray

    def temperature(self, gray, room_gray=None):
        """Degrees Celsius of one gray value."""
        return float(self._native.GetTemperature(int(gray) & 0xFFFF, self._reference(room_gray)))

    def gray_value(self, temperature, room_gray=None):
        """The gray value a temperature produces."""
        return int(self._native.GetGrayValueByTemperature(float(temperature), self._room_temperature,
                                                          self._reference(room_gray)))

    def temperature_map(self, frame, room_gray=None):
        """Degrees Celsius of every pixel of a numpy.uint16 array, as numpy.float32 of its shape."""
        grays = np.asarray(frame)
        if grays.dtype != np.uint16:
            raise TypeError(f"temperature_map takes numpy.uint16 gray values, not {grays.dtype}")
        grays = np.ascontiguousarray(grays)
        if grays.size > 0x7FFFFFFF:
            raise ValueError("too many gray values for one call")
        out = np.empty(grays.shape, dtype=np.float32)
        gray = self._reference(room_gray)
        result = self._native.GetTemperatureMap(
            grays.ctypes.data_as(ctypes.POINTER(ctypes.c_uint16)),
            out.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), grays.size, gray)
        if result != grays.size:
            raise IrcamError("GetTemperatureMap refused the arrays", "GetTemperatureMap", result)
        return out

    # ---- calibration ------------------------------------------------------------
    def camera_parameters(self):
        block = self._native.GetCameraParameter()
        raw = ctypes.string_at(block, ctypes.sizeof(_native.CameraParams))
        p = _native.CameraParams.from_buffer_copy(raw)
        return CameraParameters(tuple(p.Coefficients), p.ReferenceTemperature, p.TemperatureOffset, raw)

    def camera_number(self):
        buffer = ctypes.create_string_buffer(16)
        self._native.GetCameraNo(buffer)
        return _decode(buffer.value)

    def d_and_e(self):
        """D and E of the current calibration set."""
        d, e = ctypes.c_double(), ctypes.c_double()
        self._native.GetDAndE(ctypes.byref(d), ctypes.byref(e))
        return d.value, e.value

    def change_dat_file(self, ambient):
        """ChangeTheDatFile: selects the calibration for an ambient temperature at once while
        closed; while open it only records it for set_dat_compensate_mode."""
        self._native.ChangeTheDatFile(self._ambient(ambient))

    def set_dat_compensate_mode(self, mode=0):
        """SetDatCompensateMode: applies the ambient temperature recorded while open."""
        self._native.SetDatCompensateMode(int(mode))

    def select_ambient(self, ambient):
        """Selects the calibration for an ambient temperature now, open or not."""
        self.change_dat_file(ambient)
        if self._open:
            self.set_dat_compensate_mode(0)

    @staticmethod
    def _ambient(ambient):
        t = float(ambient)
        if not AMBIENT_MIN <= t <= AMBIENT_MAX:  # the library would ignore it without a word
            raise ValueError(f"ambient temperature {t:g} is outside {AMBIENT_MIN:g} to {AMBIENT_MAX:g} degrees")
        return t

    def set_slope(self, slope):
        """Replaces D and writes it into the calibration-set file loaded last."""
        result = self._native.SetSlope(float(slope))
        if result == 1:
            return
        if result == -1:
            reason = "no calibration-set file has been loaded, or it cannot be opened for writing"
        else:
            reason = "writing the slope into the calibration-set file failed"
        raise IrcamError(reason, "SetSlope", result)

    def environment_temperatures(self):
        """The three values of adjtmp.dat (read when the library was loaded)."""
        values = []
        for index in range(3):
            out = ctypes.c_float()
            result = self._native.GetEntironmentTemperature(ctypes.byref(out), index)
            if result != 1:
                raise IrcamError(f"no environment value {index}", "GetEntironmentTemperature", result)
            values.append(out.value)
        return tuple(values)

    def _calibration_missing(self):
        """Why no calibration set is in use, or None when one is (or the library cannot tell)."""
        if not self._native.has_calibration_status or self.calibration_status().source != "none":
            return None
        return (f"no calibration set is loaded, so every pixel corrects to 0 and the temperatures mean "
                f"nothing. The library lists the numbered kivset*.kiv files in the working directory "
                f"({os.getcwd()}) and opens them, and the default kivset.kiv, in its own folder "
                f"({os.path.dirname(self._native.path)}): put the camera's calibration files beside the "
                f"library and run in that folder (the simulator writes its own with ircam-sim "
                f"--write-calibration FOLDER)")

    @property
    def has_calibration_status(self):
        return self._native.has_calibration_status

    def calibration_status(self):
        """The calibration in use, or None when the loaded library cannot tell."""
        if not self._native.has_calibration_status:
            return None
        status, copied = self._native.calibration_status()
        if copied < 0:
            raise IrcamError("GetCalibrationStatus refused the request", "GetCalibrationStatus", copied)
        count = max(0, min(2, status.fileCount))
        files = tuple(CalibrationFile(_decode(status.fileName[i].value), status.fileTemperature[i])
                      for i in range(count))
        return CalibrationStatus(_SOURCES.get(status.source, f"unknown ({status.source})"),
                                 status.ambientTemperature, files, _decode(status.cameraNo))

    # ---- lens-cap calibration --------------------------------------------------
    def lens_cap_calibration(self, cover=None, timeout=10.0):
        """Runs a lens-cap (flat-field) calibration and waits until it is done.

        cover(): called when the library asks for the lens cap; the
        calibration starts over the following frames once it returns. It
        takes 60 delivered frames. Frames queued before the correction
        applies are discarded, so the next frame read is corrected.
        """
        if not self._open:
            raise IrcamError("a lens-cap calibration needs an open device session", "BeginHandJiaoYan")
        lens = {"cover": cover, "prompted": False, "error": None, "finished": threading.Event()}
        self._lens = lens
        try:
            self._native.BeginHandJiaoYan()
            if lens["error"] is not None:
                raise lens["error"]
            if not lens["prompted"]:
                raise IrcamError("the library did not ask for the lens cap (the session stopped?)",
                                 "BeginHandJiaoYan")
            deadline = time.monotonic() + timeout
            finished = lens["finished"].wait(timeout)
            while finished and self._native.IsHandJiaoYanOk() != 1 and time.monotonic() < deadline:
                time.sleep(0.005)
            if not finished or self._native.IsHandJiaoYanOk() != 1:
                s = self.stream_statistics()
                raise CalibrationTimeout(
                    f"the lens-cap calibration did not finish within {timeout:g} s (it takes 60 delivered "
                    f"frames; {s.frames_delivered} delivered in this session)", "IsHandJiaoYanOk", 0)
        finally:
            self._lens = None

    @property
    def lens_cap_done(self):
        """IsHandJiaoYanOk: a lens-cap calibration has finished and its message was answered."""
        return self._native.IsHandJiaoYanOk() == 1

    def _on_message(self, text, caption, style):
        try:
            message = Message(_decode(text), _decode(caption), style, text, caption)
            self.messages.append(message)
            lens = self._lens
            if text == COVER_LENS_PROMPT and lens is not None:
                lens["prompted"] = True
                if lens["cover"] is not None:
                    try:
                        lens["cover"]()
                    except Exception as error:
                        lens["error"] = error
                return
            if text == CALIBRATION_FINISHED:
                # On the delivery thread, before it delivers the frame that
                # triggered the computation (still uncorrected): drop that
                # one and everything queued before it.
                self._skip_frames = 1
                self._queue.clear()
                if lens is not None:
                    lens["finished"].set()
                return
            if self.on_message is not None:
                self.on_message(message)
            else:
                _default_message_sink(text, caption, style)
        except Exception:
            log.exception("message handler failed")

    # ---- camera control -----------------------------------------------------
    def auto_focus(self, kind):
        """AutoFocus with focus type 0, 1 or 2; returns the library's result (0: not sent)."""
        if kind not in (0, 1, 2):
            raise ValueError(f"focus type {kind!r} is not 0, 1 or 2")
        return int(self._native.AutoFocus(kind))
