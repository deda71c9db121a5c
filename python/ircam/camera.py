"""The camera as a Python object: its stream, frames, temperatures and calibration."""

from __future__ import annotations

import ctypes
import collections
import dataclasses
import ipaddress
import logging
import math
import os
import sys
import threading
import time
import warnings
from typing import Any, Callable, Iterator, Sequence

import numpy as np
import numpy.typing as npt

from . import _native
from ._frame import Frame
from ._queue import FrameQueue
from ._recorder import Recorder, RecordingResult
from . import alarms as _alarms
from . import regions as _regions
from .alarms import AlarmEvent, AlarmState, Rule
from .errors import (CalibrationMissing, CalibrationTimeout, CalibrationWarning, FrameTimeout, IrcamError, OpenError,
                     RecordingError, RegionError)
from .regions import Region
from .values import (CalibrationFile, CalibrationStatus, CameraParameters, Message, ObjectParameters, PathLike,
                     StreamStatistics)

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


# The one-call names of temperature_map and temperature.
_OVERRIDES = {"emissivity": "emissivity", "reflected": "reflected_temperature",
              "atmosphere": "atmosphere_temperature", "transmission": "atmosphere_transmission"}

_SOURCES = {
    _native.CALIBRATION_NONE: "none",
    _native.CALIBRATION_FILE: "file",
    _native.CALIBRATION_INTERPOLATED: "interpolated",
    _native.CALIBRATION_DEFAULT_FILE: "default-file",
}


_decode = _native.decode


def _default_message_sink(message):
    log.warning("library message: %s", message)


_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
_FOREVER = 3600.0  # one wait of an iterator without a timeout; it waits again while the camera is open


def _warn(message, category):
    """message as a warning of the "ircam" logger and through warnings.warn, the
    latter pointing at the first caller outside this package."""
    log.warning("%s", message)
    level, frame = 1, sys._getframe(0)
    while frame is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == _PACKAGE_DIR:
        level, frame = level + 1, frame.f_back
    warnings.warn(message, category, stacklevel=level)


_NO_STATISTICS = StreamStatistics(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, False, 0)

# How far a delivered IrcamFrame reaches when it has the regions' and the rules' fields.
_REGIONS_END = _native.IrcamFrame.roomGray.offset + ctypes.sizeof(ctypes.c_int32)
_ALARMS_END = _native.IrcamFrame.alarmStates.offset + ctypes.sizeof(ctypes.c_void_p)
_SET_END = _native.IrcamFrame.measurementSet.offset + ctypes.sizeof(ctypes.c_uint32)


class _Conversion:
    """A conversion of a Camera: holds its conditions lock, and with one-call
    parameters gives them to the library for the conversion and the camera's
    own back afterwards."""

    def __init__(self, camera, function, fields):
        self._cam, self._function, self._fields, self._kept = camera, function, fields, None

    def __enter__(self):
        cam = self._cam
        cam._conditions_lock.acquire()
        try:
            handle = cam._camera(self._function)
            if self._fields:
                self._kept = cam._read_object_parameters(cam._object_api("IrcamGetObjectParameters"))
                cam._set_object_parameters(dataclasses.replace(self._kept, **self._fields))
            return handle
        except BaseException:
            self._restore()
            raise

    def __exit__(self, *exc):
        self._restore()
        return False

    def _restore(self):
        try:
            if self._kept is not None:
                kept, self._kept = self._kept, None
                self._cam._set_object_parameters(kept)
        finally:
            self._cam._conditions_lock.release()


class Camera:
    """One camera of the camera library, opened through its handle API.

    Several Cameras may be open at once in one process, each with its own
    address (two open cameras with one address are refused), its own
    calibration folder (calibration_folder: its kivset*.kiv files, the
    default kivset.kiv and adjtmp.dat; None: the library's folder), its own
    calibration, room temperature, lens-cap calibration, stream and
    counters. They share UDP port 6351.

    The library keeps a camera's calibration while it is open: the
    conversions and calibration calls need an open Camera (IrcamError
    otherwise). Once closed, stream_statistics() and calibration_status()
    give what they were at the close, and frames still queued stay readable.

    Frames are copied out of the library's callback into a queue of
    queue_size frames; when the consumer falls behind, the oldest frame is
    dropped and counted (queue_dropped). Every wait for a frame ends after
    timeout seconds with FrameTimeout. Each frame is an ircam.Frame, a
    numpy.uint16 array that also carries its number in the session and its
    arrival at the package (number, monotonic_ns, time_ns), and the
    library's number and time of the frame (frame_number, timestamp_ns).

    Measurement regions and alarm rules (regions, alarm_rules) are the
    library's: each delivered frame carries its regions' statistics and its
    rules' states (frame.statistics, frame.alarm_states); alarm events go
    to the callbacks of on_alarm() and into a queue of alarm_queue_size
    events read by alarm_events() (the oldest dropped and counted,
    alarm_events_dropped, when nobody reads it). stream_timeout: seconds
    without a frame that raise a stream_lost event (None: the library's
    2 s; 0.1 to 3600).

    on_message(Message) receives the library's messages about this camera
    other than the lens-cap prompts (default: logged as warnings of the
    "ircam" logger); it runs on the library's thread, which waits until it
    returns.

    When no calibration set is loaded (no kivset*.kiv found) the frames are
    all zeros: open() and the first frame read then warn (CalibrationWarning
    and the "ircam" logger); with require_calibration=True open() raises
    CalibrationMissing instead, with the camera closed again.

    Parameters
    ----------
    address : str
        The camera's IPv4 address, dotted decimal.
    library : str or os.PathLike, optional
        The library file (libircam.so, ircam.dll); by default the
        IRCAM_LIBRARY variable's, the installed one or the one beside the
        package (see ``ircam._native.load``).
    calibration_folder : str or os.PathLike, optional
        The folder of the camera's calibration files; None: the library's.
    queue_size : int
        Frames the queue holds before it drops the oldest.
    timeout : float
        Seconds every wait for a frame lasts at most.
    room_temperature : float
        Degrees Celsius of the room, the reference of the conversions.
    room_gray : int, optional
        The gray value of the room temperature; None: from the calibration.
    on_message : callable, optional
        ``on_message(message: Message)`` for the library's messages about
        this camera; None: logged as warnings of the "ircam" logger.
    require_calibration : bool
        Refuse to open without a calibration set (CalibrationMissing).
    stream_timeout : float, optional
        Seconds without a frame that raise a stream_lost alarm event, 0.1 to
        3600; None: the library's 2 s.
    alarm_queue_size : int
        Alarm events the queue of alarm_events() holds.

    Raises
    ------
    ValueError
        For an address that is not IPv4, or a size or timeout out of range.
    LibraryError
        When the library cannot be found or loaded.

    Attributes
    ----------
    address : str
        As given.
    calibration_folder : str or None
        As given, made absolute.
    timeout : float
        Seconds every wait for a frame lasts at most; may be changed.
    on_message : callable or None
        The message callback; may be changed.
    library_origin : str
        How the library was found ("library=", "IRCAM_LIBRARY", ...).
    messages : collections.deque of Message
        The last 100 messages received while open.
    alarm_callback_failures : int
        Exceptions raised by on_alarm() callbacks.

    Examples
    --------
    >>> with ircam.Camera(address="127.0.0.2", library="./libircam.so") as cam:  # doctest: +SKIP
    ...     frame = cam.frames(1)[0]               # ircam.Frame: numpy.uint16, shape (640, 512)
    ...     print(frame.number, frame.frame_number, frame.timestamp_ns)
    ...     celsius = cam.temperature_map(frame)   # numpy.float32, same shape
    """

    def __init__(self, address: str = DEFAULT_ADDRESS, library: PathLike | None = None, *,
                 calibration_folder: PathLike | None = None, queue_size: int = 16, timeout: float = 5.0,
                 room_temperature: float = 24.0, room_gray: int | None = None,
                 on_message: Callable[[Message], object] | None = None, require_calibration: bool = False,
                 stream_timeout: float | None = None, alarm_queue_size: int = 256) -> None:
        try:
            ipaddress.IPv4Address(address)
        except ValueError:
            raise ValueError(f"camera address {address!r} is not a dotted-decimal IPv4 address") from None
        self.address = address
        # Made absolute now, so that a later change of the working directory changes nothing.
        self.calibration_folder: str | None = None if calibration_folder is None else os.path.abspath(
            os.fspath(calibration_folder))
        self.timeout = timeout
        if stream_timeout is None:
            self._stream_timeout_ms = 0
        else:
            ms = float(stream_timeout) * 1000.0
            if not _native.STREAM_TIMEOUT_MS_MIN <= ms <= _native.STREAM_TIMEOUT_MS_MAX:
                raise ValueError(f"stream_timeout {stream_timeout!r} is outside 0.1 to 3600 seconds")
            self._stream_timeout_ms = int(round(ms))
        self.on_message = on_message
        self.require_calibration = require_calibration
        self._native, self.library_origin = _native.load(library)
        self._queue: FrameQueue[Frame] = FrameQueue(queue_size)
        self._queue.close()
        self._open = False
        self._handle: int | None = None   # the library's camera while open
        self._context: int | None = None  # the context its frames come with
        self._closed_statistics = _NO_STATISTICS
        self._closed_status: CalibrationStatus | None = None
        self._room_temperature = float(room_temperature)
        self._room_gray = room_gray
        self._deferred_ambient: float | None = None
        self._unrouted_at_open = 0
        self._skip_frames = 0
        self._frame_number = 0  # frames received from the library in this session
        self._first_frame_read = False
        self._lens: dict[str, Any] | None = None  # the lens-cap calibration under way: its events and callback
        # Held by whatever changes the conditions of the conversions (room,
        # calibration, object parameters, the parameters of a one-call
        # conversion while they are in force) and by the conversions, so
        # that no conversion of this Camera sees another call's parameters.
        self._conditions_lock = threading.RLock()
        # As set last, applied again at open(); None: the library's defaults.
        self._object_parameters: ObjectParameters | None = None
        self._recorder: Recorder | None = None  # the recording under way
        # Regions and rules as set last (given to the library again at each
        # open); changed under _alarm_lock, read by the delivery thread
        # without it (each is replaced whole).
        self._region_list: tuple[Region, ...] = ()
        self._rule_list: tuple[Rule, ...] = ()
        self._rule_array: Any = None  # the rules as the library's structs, their regions as indices
        self._alarm_lock = threading.RLock()
        self._alarm_callbacks: tuple[Callable[[AlarmEvent], object], ...] = ()
        if alarm_queue_size < 1:
            raise ValueError(f"alarm_queue_size {alarm_queue_size!r}: the alarm events' queue needs room for one")
        self._alarm_queue: FrameQueue[AlarmEvent] = FrameQueue(alarm_queue_size)
        self._alarm_queue.close()
        self.alarm_callback_failures = 0  # exceptions of on_alarm callbacks (each logged with its traceback)
        # The last 100 Messages received while open, the lens-cap ones included.
        self.messages: collections.deque[Message] = collections.deque(maxlen=100)

    # ---- session ----------------------------------------------------------
    @property
    def library_path(self) -> str:
        """The library file in use; library_origin says how it was found."""
        return self._native.path

    @property
    def folder(self) -> str:
        """The folder the library reads this camera's calibration from."""
        return self.calibration_folder or os.path.dirname(self._native.path)

    def __repr__(self) -> str:
        state = "open" if self._open else "closed"
        folder = "" if self.calibration_folder is None else f", calibration {self.calibration_folder}"
        return (f"<ircam.Camera {self.address} {state}{folder}, library {self._native.path} "
                f"({self.library_origin})>")

    @property
    def is_open(self) -> bool:
        """Whether the camera is open."""
        return self._open

    def open(self) -> Camera:
        """Opens the camera (IrcamOpen), with the room, object parameters, regions and rules set last.

        Returns
        -------
        Camera
            This camera (also when it was open already).

        Raises
        ------
        OpenError
            With the reason when the library does not open it (the port
            taken, the address in use by another open Camera, ...).
        CalibrationMissing
            With require_calibration=True and no calibration set loaded; the
            camera is closed again.

        Warns
        -----
        CalibrationWarning
            When no calibration set is loaded (the frames are all zeros).
        """
        if self._open:
            return self
        native = self._native
        self._queue.open()
        self._alarm_queue.open()
        self._skip_frames = 0
        self._frame_number = 0
        self._deferred_ambient = None
        self._unrouted_at_open = native.IrcamUnroutedDatagrams()
        result, handle, context = native.open_camera(self, self.address, self.calibration_folder,
                                                     self._stream_timeout_ms)
        if result != _native.OK:
            self._queue.close()
            self._alarm_queue.close()
            raise OpenError(self._open_failure(result), "IrcamOpen", result)
        self._handle, self._context, self._open = handle, context, True
        self._first_frame_read = False
        try:
            self.set_room(self._room_temperature, self._room_gray)
            if self._object_parameters is not None:
                self._set_object_parameters(self._object_parameters)
            with self._alarm_lock:
                if native.has_alarms and native.has_measurement_set and (self._region_list or self._rule_list):
                    # One set: no frame of the open stream pairs the regions with no rules.
                    self._apply_measurement(self._region_list, self._rule_list, self._rule_array)
                else:
                    if self._region_list:
                        self._apply_regions(self._region_list)
                    if self._rule_list:
                        self._apply_rules(self._rule_list, self._rule_array)
        except Exception:
            self.close()
            raise
        missing = self._calibration_missing()
        if missing is None and self.require_calibration and not native.has_calibration_status:
            missing = (f"{native.path} has no IrcamGetCalibrationStatus, so the calibration required "
                       "cannot be confirmed")
        if missing is not None:
            if self.require_calibration:
                self.close()
                raise CalibrationMissing(missing, "IrcamGetCalibrationStatus")
            _warn(f"camera {self.address} opened without calibration: {missing}", CalibrationWarning)
        return self

    def _open_failure(self, result):
        head = f"the library could not open camera {self.address}"
        if result == _native.E_PORT_TAKEN:
            return (f"{head}: UDP port {CAMERA_PORT} is taken by another program "
                    f"(find it with: ss -ulpn 'sport = :{CAMERA_PORT}')")
        if result == _native.E_ADDRESS_IN_USE:
            return f"{head}: another open camera of this process has the address {self.address}; close it first"
        if result == _native.E_ADDRESS:
            return f"{head}: {self.address} is no camera's address"
        if result == _native.E_NETWORK:
            return f"{head}: the network could not start or the socket failed"
        return f"{head}: {self._native.result_text(result)}"

    def close(self) -> None:
        """Stops the camera's stream and frees it; nothing when it is closed.

        Frames and alarm events still queued stay readable, and a recording
        under way ends.
        """
        if not self._open:
            return
        # What the camera's reports said last, for after the close.
        try:
            self._closed_statistics = dataclasses.replace(self._statistics(), session_open=False)
        except IrcamError:
            self._closed_statistics = _NO_STATISTICS
        try:
            self._closed_status = self._status() if self._native.has_calibration_status else None
        except IrcamError:
            self._closed_status = None
        recorder, self._recorder = self._recorder, None
        self._open = False
        self._native.close_camera(self._handle, self._context)  # no frame callback runs after it
        self._handle = None
        self._queue.close()
        self._alarm_queue.close()
        if recorder is not None:
            recorder.stop()

    def __enter__(self) -> Camera:
        return self.open()

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    # The library's camera for a call that needs it open.
    def _camera(self, function: str) -> int:
        handle = self._handle
        if handle is None:
            raise IrcamError(f"camera {self.address} is not open: the library keeps its calibration and "
                             "stream only while it is open", function)
        return handle

    def _check(self, result: int, function: str) -> int:
        if result < 0:
            raise IrcamError(f"{function} failed: {self._native.result_text(result)}", function, result)
        return result

    # ---- frames -------------------------------------------------------------
    # On the library's delivery thread: copy the frame out before returning.
    def _deliver(self, frame):
        try:
            monotonic_ns, time_ns = time.monotonic_ns(), time.time_ns()
            self._frame_number += 1
            if self._skip_frames:
                self._skip_frames -= 1
                return
            if not frame.pixels or frame.width * frame.height != _native.ROTATED_PIXELS:
                log.error("camera %s: the library handed over a frame of %d x %d", self.address, frame.width,
                          frame.height)
                return
            pixels = np.ctypeslib.as_array(frame.pixels, shape=(frame.height, frame.width))
            statistics, room_gray, states = (), None, ()
            if frame.size >= _REGIONS_END and frame.regionCount > 0 and frame.regionStatistics:
                statistics = _regions.statistics_at(ctypes.cast(frame.regionStatistics, ctypes.c_void_p).value,
                                                    frame.regionCount)
                room_gray = frame.roomGray
            if frame.size >= _ALARMS_END and frame.alarmCount > 0 and frame.alarmStates:
                states = tuple(_alarms.state_of(frame.alarmStates[i]) for i in range(frame.alarmCount))
            measurement_set = frame.measurementSet if frame.size >= _SET_END else None
            self._queue.put(Frame.arrived(pixels, self._frame_number, monotonic_ns, time_ns, frame.frameNumber,
                                          frame.timestampNs, statistics, room_gray, states, measurement_set))
            recorder = self._recorder
            if recorder is not None:
                recorder._on_frame(frame)
        except Exception:  # nothing may escape into the library's thread
            log.exception("frame callback failed")

    @property
    def queue_dropped(self) -> int:
        """Frames dropped because the queue was full."""
        return self._queue.dropped

    @property
    def frames_received(self) -> int:
        """Frames copied out of the library into the queue since the Camera was made."""
        return self._queue.received

    @property
    def queued(self) -> int:
        """Frames in the queue now."""
        return len(self._queue)

    def discard_frames(self) -> None:
        """Empties the queue."""
        self._queue.clear()

    def next_frame(self, timeout: float | None = None) -> Frame:
        """The oldest queued frame, waited for when none is queued.

        Parameters
        ----------
        timeout : float, optional
            Seconds to wait at most; None: the Camera's timeout.

        Returns
        -------
        Frame
            numpy.uint16 of shape (640, 512), with its numbers and times.

        Raises
        ------
        FrameTimeout
            When none came in time; the message says what the stream did.
        """
        timeout = self.timeout if timeout is None else timeout
        frame = self._queue.get(timeout)
        if frame is None:
            raise FrameTimeout(self._why_no_frame(timeout))
        return self._read(frame)

    # Every frame handed to the caller passes here.
    def _read(self, frame: Frame) -> Frame:
        if not self._first_frame_read:
            self._first_frame_read = True
            missing = self._calibration_missing()
            if missing is not None:
                _warn(f"the first frame read from camera {self.address} (number {frame.number}) has no "
                      f"calibration: {missing}", CalibrationWarning)
        return frame

    def frames(self, n: int, timeout: float | None = None) -> list[Frame]:
        """The next n frames.

        Parameters
        ----------
        n : int
            How many.
        timeout : float, optional
            Seconds each is waited for at most; None: the Camera's timeout.

        Returns
        -------
        list of Frame

        Raises
        ------
        FrameTimeout
            When one did not come in time.
        """
        return [self.next_frame(timeout) for _ in range(n)]

    def __iter__(self) -> Iterator[Frame]:
        """Frames as they come, until the camera closes and the queue is empty.

        Yields
        ------
        Frame

        Raises
        ------
        FrameTimeout
            When a wait lasts longer than the Camera's timeout.
        """
        while True:
            if not self._open and not len(self._queue):
                return
            frame = self._queue.get(self.timeout)
            if frame is not None:
                yield self._read(frame)
            elif self._open:
                raise FrameTimeout(self._why_no_frame(self.timeout))

    def _why_no_frame(self, timeout: float) -> str:
        if not self._open:
            return f"camera {self.address} is not open"
        s = self.stream_statistics()
        head = f"no frame within {timeout:g} s from camera {self.address}: "
        # Datagrams from an address no open camera has are the library's,
        # not this camera's; with the camera on this machine the library's
        # own start command comes back to its socket as one of them.
        foreign = self._native.IrcamUnroutedDatagrams() - self._unrouted_at_open
        if s.datagrams_received == 0 and foreign <= 1:
            return head + (f"no datagram arrived from it on UDP port {CAMERA_PORT}; check that the camera "
                           "is on this network and powered, and that the firewall lets the port in")
        if s.datagrams_received == 0:
            return head + (f"{foreign} datagrams came from addresses no open camera has, none from it; "
                           "check the camera address")
        if s.frames_completed == 0 and s.frames_dropped:
            return head + (f"{s.frames_dropped} frame(s) arrived incomplete; the socket receive buffer "
                           f"is {s.receive_buffer_bytes} bytes")
        return head + (f"the stream stopped ({s.datagrams_received} datagrams, {s.frames_completed} "
                       f"frames completed, {s.frames_delivered} delivered)")

    def _statistics(self) -> StreamStatistics:
        stats, copied = self._native.stream_statistics(self._camera("IrcamGetStreamStatistics"))
        self._check(copied, "IrcamGetStreamStatistics")
        return StreamStatistics._from_native(stats)

    def stream_statistics(self) -> StreamStatistics:
        """The counters of this camera's stream.

        Returns
        -------
        StreamStatistics
            While open, as they are now; once closed, as they were at the
            close (all zero before the first open).
        """
        if not self._open:
            return self._closed_statistics
        return self._statistics()

    # ---- temperatures -----------------------------------------------------------
    @property
    def room_temperature(self) -> float:
        """Degrees Celsius of the room, as set last (set_room())."""
        return self._room_temperature

    @property
    def room_gray(self) -> int:
        """The gray value of the room temperature: as set, or P(room - T0) of the calibration.

        Raises
        ------
        IrcamError
            When none was set and the camera is closed (the calibration
            gives it only while open).
        """
        if self._room_gray is not None:
            return self._room_gray
        p = self.camera_parameters()
        return self._room_gray_of(p)

    def _room_gray_of(self, p):
        """room_gray with p the parameter block (CameraParameters or the native struct)."""
        if self._room_gray is not None:
            return self._room_gray
        c = tuple(getattr(p, "coefficients", None) or p.Coefficients)
        x = self._room_temperature - (p.reference_temperature if hasattr(p, "reference_temperature")
                                      else p.ReferenceTemperature)
        g = c[0] + c[1] * x + c[2] * x * x + c[3] * x * x * x + c[4] * x * x * x * x
        if not math.isfinite(g):
            return 0
        return int(min(65535, max(0, round(g))))

    def set_room(self, temperature: float, gray: int | None = None) -> None:
        """Sets the room temperature and its gray value, the reference of every conversion.

        Kept while closed and given to the library at open().

        Parameters
        ----------
        temperature : float
            Degrees Celsius.
        gray : int, optional
            Its gray value (taken modulo 65536); None: from the calibration
            polynomial at each conversion.

        Raises
        ------
        ValueError
            For a temperature that is not a finite number.
        """
        temperature = float(temperature)
        if not math.isfinite(temperature):
            raise ValueError(f"room temperature {temperature!r} is not a number")
        with self._conditions_lock:
            self._room_temperature = temperature
            self._room_gray = None if gray is None else int(gray) & 0xFFFF
            if self._open:
                self._check(self._native.IrcamSetRoomTemperature(self._camera("IrcamSetRoomTemperature"),
                                                                 temperature), "IrcamSetRoomTemperature")
                if self._native.has_regions:  # the delivered statistics take the same reference
                    self._check(self._native.IrcamSetRegionRoomGray(
                        self._camera("IrcamSetRegionRoomGray"), -1 if self._room_gray is None else self._room_gray),
                        "IrcamSetRegionRoomGray")

    def _reference(self, room_gray: int | None) -> int:
        return self.room_gray if room_gray is None else int(room_gray) & 0xFFFF

    # ---- object parameters -------------------------------------------------------
    def _object_api(self, function):
        camera = self._camera(function)
        if not self._native.has_object_parameters:
            raise IrcamError(f"{self._native.path} has no object parameters ({function}): the library is older "
                             "than this package", function)
        return camera

    @property
    def object_parameters(self) -> ObjectParameters:
        """The ObjectParameters the camera's conversions apply (IrcamGetObjectParameters).

        Setting them (an ObjectParameters) gives them to the library, which
        refuses a value out of its range (emissivity or transmission outside
        0.01 to 1, a temperature outside -273.15 to 3000, not a number):
        IrcamError with the library's reason, and the parameters stay as
        they were; nothing is clamped. Setting needs an open camera; those
        set last are given to the library again at each open(). Closed, the
        property reads those (or the defaults).
        """
        if not self._open:
            return self._object_parameters or ObjectParameters()
        with self._conditions_lock:
            return self._read_object_parameters(self._object_api("IrcamGetObjectParameters"))

    @object_parameters.setter
    def object_parameters(self, parameters: ObjectParameters) -> None:
        if not isinstance(parameters, ObjectParameters):
            raise TypeError(f"object_parameters takes an ircam.ObjectParameters, not {type(parameters).__name__}")
        with self._conditions_lock:
            self._set_object_parameters(parameters)

    def set_object_parameters(self, **fields: float) -> ObjectParameters:
        """Changes the named fields of object_parameters and keeps the others.

        Parameters
        ----------
        **fields : float
            Any of emissivity=, reflected_temperature=,
            atmosphere_temperature=, atmosphere_transmission=.

        Returns
        -------
        ObjectParameters
            The camera's parameters now.

        Raises
        ------
        IrcamError
            When the library refuses a value (nothing changes then), or the
            camera is closed.
        TypeError
            For a field ObjectParameters does not have.
        """
        with self._conditions_lock:
            parameters = dataclasses.replace(self.object_parameters, **fields)
            self._set_object_parameters(parameters)
            return self.object_parameters

    def _read_object_parameters(self, camera):
        p, result = self._native.object_parameters(camera)
        self._check(result, "IrcamGetObjectParameters")
        return ObjectParameters._from_native(p)

    def _set_object_parameters(self, parameters):  # with the conditions lock held
        camera = self._object_api("IrcamSetObjectParameters")
        values = tuple(float(getattr(parameters, f.name)) for f in dataclasses.fields(ObjectParameters))
        result = self._native.set_object_parameters(camera, *values)
        if result != _native.OK:
            raise IrcamError(f"IrcamSetObjectParameters refused {parameters}: {self._native.result_text(result)}",
                             "IrcamSetObjectParameters", result)
        self._object_parameters = ObjectParameters(*values)

    def _conversion(self, function, overrides):
        """The camera for a conversion, with the one-call parameters in force (a context manager)."""
        return _Conversion(self, function, {_OVERRIDES[k]: v for k, v in overrides.items() if v is not None})

    def temperature(self, gray: int, room_gray: int | None = None, *, emissivity: float | None = None,
                    reflected: float | None = None, atmosphere: float | None = None,
                    transmission: float | None = None) -> float:
        """Degrees Celsius of one gray value.

        Parameters
        ----------
        gray : int
            The gray value (taken modulo 65536).
        room_gray : int, optional
            The room reference; None: room_gray.
        emissivity, reflected, atmosphere, transmission : float, optional
            Object parameters for this call alone, as in temperature_map().

        Returns
        -------
        float

        Raises
        ------
        IrcamError
            When the camera is closed, or the library refuses a one-call
            parameter.
        """
        with self._conversion("IrcamGetTemperature", {"emissivity": emissivity, "reflected": reflected,
                                                      "atmosphere": atmosphere,
                                                      "transmission": transmission}) as camera:
            return float(self._native.IrcamGetTemperature(camera, int(gray) & 0xFFFF, self._reference(room_gray)))

    def gray_value(self, temperature: float, room_gray: int | None = None) -> int:
        """The gray value a temperature produces (the inverse of temperature()).

        Parameters
        ----------
        temperature : float
            Degrees Celsius.
        room_gray : int, optional
            The room reference; None: room_gray.

        Returns
        -------
        int
            0 to 65535.
        """
        camera = self._camera("IrcamGetGrayValueByTemperature")
        return int(self._native.IrcamGetGrayValueByTemperature(camera, float(temperature), self._room_temperature,
                                                               self._reference(room_gray)))

    def temperature_map(self, frame: npt.ArrayLike, room_gray: int | None = None, *,
                        emissivity: float | None = None, reflected: float | None = None,
                        atmosphere: float | None = None,
                        transmission: float | None = None) -> npt.NDArray[np.float32]:
        """Degrees Celsius of every pixel of a numpy.uint16 array, as numpy.float32 of its shape.

        The camera's object_parameters apply. emissivity=, reflected= (the
        reflected temperature), atmosphere= (its temperature) and
        transmission= replace those fields for this call alone: the call
        gives them to the library, converts, and gives the camera's own back
        (IrcamError, with nothing changed, when the library refuses one).
        Meanwhile every other conversion of this Camera, on any thread,
        waits, and so does a change of its room, calibration or object
        parameters; a recording of it keeps the camera's own parameters for
        the frames that arrive meanwhile (it does not wait: it leaves its
        table as it was). Code that calls the library's exports for the
        same camera itself is not held back and may see the one-call
        parameters. Each such call makes the library's table of every level
        twice (a few milliseconds): for many frames under other parameters,
        set object_parameters instead.

        Parameters
        ----------
        frame : array_like of numpy.uint16
            Gray values of any shape (a Frame, a recording's frame, ...).
        room_gray : int, optional
            The room reference; None: room_gray.
        emissivity : float, optional
            0.01 to 1, for this call alone.
        reflected : float, optional
            The reflected temperature, degrees Celsius, for this call alone.
        atmosphere : float, optional
            The atmosphere's temperature, degrees Celsius, for this call alone.
        transmission : float, optional
            The atmosphere's transmission, 0.01 to 1, for this call alone.

        Returns
        -------
        numpy.ndarray of numpy.float32
            Of the frame's shape.

        Raises
        ------
        TypeError
            For gray values that are not numpy.uint16.
        IrcamError
            When the camera is closed, or the library refuses the arrays or
            a one-call parameter.
        """
        grays = np.asarray(frame)
        if grays.dtype != np.uint16:
            raise TypeError(f"temperature_map takes numpy.uint16 gray values, not {grays.dtype}")
        grays = np.ascontiguousarray(grays)
        if grays.size > 0x7FFFFFFF:
            raise ValueError("too many gray values for one call")
        out = np.empty(grays.shape, dtype=np.float32)
        with self._conversion("IrcamGetTemperatureMap", {"emissivity": emissivity, "reflected": reflected,
                                                         "atmosphere": atmosphere,
                                                         "transmission": transmission}) as camera:
            result = self._native.IrcamGetTemperatureMap(
                camera, grays.ctypes.data_as(ctypes.POINTER(ctypes.c_uint16)),
                out.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), grays.size, self._reference(room_gray))
        if result != grays.size:
            raise IrcamError(f"IrcamGetTemperatureMap refused the arrays: {self._native.result_text(result)}",
                             "IrcamGetTemperatureMap", result)
        return out

    # ---- measurement regions and alarms ---------------------------------------------
    @property
    def regions(self) -> tuple[Region, ...]:
        """The camera's measurement regions, a tuple of ircam regions as set (IrcamSetRegions).

        Setting a list of regions (Point, Line, Rectangle, Ellipse, Polygon;
        at most 64; [] removes them) gives them to the library, also while
        frames flow: from then on each delivered frame carries their
        statistics (frame.statistics, in this order); frames still queued,
        and one the library was measuring meanwhile, carry those of the
        regions before (the library does not say which set a frame's
        statistics are of; their number shows it where it differs). A
        region the library refuses raises ircam.RegionError (a ValueError)
        naming it with the library's reason, and so does a list shorter
        than an alarm rule needs; nothing changes then. Kept while closed and given to the
        library again at each open() (checked by the library when set
        while closed, too).
        """
        return self._region_list

    @regions.setter
    def regions(self, regions: Sequence[Region]) -> None:
        regions = tuple(_regions.region_array(regions)[0])
        native = _regions._regions_library(native=self._native)
        with self._alarm_lock:
            if self._open:
                self._apply_regions(regions)
            else:
                _regions.check_regions(native, regions)
                self._check_rule_regions(len(regions))
            self._region_list = regions

    def _check_rule_regions(self, count: int) -> None:
        """RegionError when a rule names a region beyond count."""
        for index, rule in enumerate(self._rule_list):
            named = self._rule_array[index]
            highest = max(named.region, named.otherRegion if rule.kind == "difference" else 0)
            if highest >= count:
                raise RegionError(f"alarm rule {index} ({rule!r}) names region {highest}, and the regions "
                                  f"would be {count}: change the alarm rules first", "IrcamSetRegions",
                                  _native.E_ARGUMENT)

    def _apply_regions(self, regions):  # with the alarm lock held, open
        native = self._native
        _, array = _regions.region_array(regions)
        result = native.IrcamSetRegions(self._camera("IrcamSetRegions"), array, len(regions))
        if result == _native.OK:
            return
        error = _regions.find_refused(native, "IrcamSetRegions", result, regions)
        if error is None and result == _native.E_ARGUMENT:
            self._check_rule_regions(len(regions))
        raise error or IrcamError(f"IrcamSetRegions failed: {native.result_text(result)}", "IrcamSetRegions",
                                  result)

    @property
    def alarm_rules(self) -> tuple[Rule, ...]:
        """The camera's alarm rules, a tuple of ircam.Rule as set (IrcamSetAlarmRules).

        Setting a list of rules (at most 64; [] removes them) gives them to
        the library, every state normal again; a Rule's region given as a
        Region is looked up among the camera's regions then. A rule the
        library refuses raises ircam.RuleError (a ValueError) naming it with
        the library's reason; nothing changes then. Kept while closed and
        given to the library again at each open().
        """
        return self._rule_list

    @alarm_rules.setter
    def alarm_rules(self, rules: Sequence[Rule]) -> None:
        native = _alarms._alarms_library(native=self._native)
        with self._alarm_lock:
            rules, array = _alarms.rule_array(rules, self._region_list)
            rules = tuple(rules)
            if self._open:
                self._apply_rules(rules, array)
            else:
                result = _alarms.check_rules(native, array, 0, len(rules), len(self._region_list))
                if result != _native.OK:
                    raise _alarms.refusal(native, "IrcamSetAlarmRules", result, rules, array,
                                          len(self._region_list))
            self._rule_list, self._rule_array = rules, array

    def _apply_rules(self, rules, array):  # with the alarm lock held, open
        native = self._native
        result = native.IrcamSetAlarmRules(self._camera("IrcamSetAlarmRules"), array, len(rules))
        if result != _native.OK:
            raise _alarms.refusal(native, "IrcamSetAlarmRules", result, rules, array, len(self._region_list))

    def set_measurement(self, regions: Sequence[Region], rules: Sequence[Rule]) -> int | None:
        """Sets the regions and the alarm rules together (IrcamSetMeasurement), as one measurement set.

        The rules are checked against these regions (so the regions may
        shrink under new rules in one step), every state is normal again,
        and no frame pairs the new regions with the old rules.

        Parameters
        ----------
        regions : sequence of Region
            At most 64; [] removes them.
        rules : sequence of Rule
            At most 64; a rule's region given as a Region is looked up among
            these regions.

        Returns
        -------
        int or None
            The library's number of the new set (frames and alarm events
            carry it), or None while the camera is closed (the set is given
            to the library at open()).

        Raises
        ------
        RegionError, RuleError
            As the regions and alarm_rules setters refuse (a RegionError
            first); nothing changes then.
        """
        native = _alarms._alarms_library(native=self._native)
        _regions._regions_library(native=native)
        regions = tuple(_regions.region_array(regions)[0])
        with self._alarm_lock:
            rules, rule_array = _alarms.rule_array(rules, regions)
            rules = tuple(rules)
            number = None
            if self._open:
                if not native.has_measurement_set:
                    raise IrcamError(f"{native.path} has no IrcamSetMeasurement: the library is older than this "
                                     "package", "IrcamSetMeasurement")
                number = self._apply_measurement(regions, rules, rule_array)
            else:
                _regions.check_regions(native, regions)
                result = _alarms.check_rules(native, rule_array, 0, len(rules), len(regions))
                if result != _native.OK:
                    raise _alarms.refusal(native, "IrcamSetMeasurement", result, rules, rule_array, len(regions))
            self._region_list = regions
            self._rule_list, self._rule_array = rules, rule_array
        return number

    def _apply_measurement(self, regions, rules, rule_array):  # with the alarm lock held, open
        """IrcamSetMeasurement of regions and rules; the new set's number."""
        native = self._native
        _, region_array = _regions.region_array(regions)
        set_number = ctypes.c_uint32()
        result = native.IrcamSetMeasurement(self._camera("IrcamSetMeasurement"), region_array, len(regions),
                                            rule_array, len(rules), ctypes.byref(set_number))
        if result != _native.OK:
            raise (_regions.find_refused(native, "IrcamSetMeasurement", result, regions) or
                   _alarms.refusal(native, "IrcamSetMeasurement", result, rules, rule_array, len(regions)))
        return set_number.value

    @property
    def alarm_states(self) -> tuple[AlarmState | int, ...]:
        """Each alarm rule's ircam.AlarmState now (IrcamGetAlarmStates), in the rules' order."""
        native = _alarms._alarms_library(native=self._native)
        states = (ctypes.c_int32 * _native.MAX_REGIONS)()
        count = self._check(native.IrcamGetAlarmStates(self._camera("IrcamGetAlarmStates"), states, len(states)),
                            "IrcamGetAlarmStates")
        return tuple(_alarms.state_of(states[i]) for i in range(min(count, len(states))))

    def on_alarm(self, callback: Callable[[AlarmEvent], object]) -> Callable[[AlarmEvent], object]:
        """Calls callback(ircam.AlarmEvent) for every alarm event of this camera.

        Several may be added; remove_alarm_callback() removes one. It runs
        on the library's delivery thread, before the frame that made the
        change is delivered, and that frame waits for it: keep it short
        (hand long work to a thread of your own). An exception it raises is
        caught there, logged with its traceback by the "ircam" logger and
        counted (alarm_callback_failures); the event still reaches the other
        callbacks and alarm_events().

        Parameters
        ----------
        callback : callable
            ``callback(event: AlarmEvent)``.

        Returns
        -------
        callable
            callback itself, so that on_alarm serves as a decorator.

        Raises
        ------
        TypeError
            When callback is not callable.
        """
        if not callable(callback):
            raise TypeError(f"on_alarm takes a callable, not {type(callback).__name__}")
        with self._alarm_lock:
            self._alarm_callbacks = self._alarm_callbacks + (callback,)
        return callback

    def remove_alarm_callback(self, callback: Callable[[AlarmEvent], object]) -> None:
        """Removes a callback added by on_alarm().

        Raises
        ------
        ValueError
            When it is not one of them.
        """
        with self._alarm_lock:
            callbacks = list(self._alarm_callbacks)
            callbacks.remove(callback)
            self._alarm_callbacks = tuple(callbacks)

    def alarm_events(self, timeout: float | None = None) -> Iterator[AlarmEvent]:
        """Alarm events as they come, from the camera's queue of them.

        It ends once no event has come for timeout seconds (None: it waits
        as long as the camera is open), and when the camera is closed and
        the queue is empty. Events that found the queue full pushed out the
        oldest (alarm_events_dropped counts them). Several iterators at once
        share the events between them.

        Parameters
        ----------
        timeout : float, optional
            Seconds without an event that end the iteration; None: none.

        Yields
        ------
        AlarmEvent
        """
        while True:
            if not self._open and not len(self._alarm_queue):
                return
            event = self._alarm_queue.get(_FOREVER if timeout is None else timeout)
            if event is not None:
                yield event
            elif timeout is not None or not self._open:
                return

    @property
    def alarm_events_dropped(self) -> int:
        """Alarm events the queue of alarm_events() dropped because it was full."""
        return self._alarm_queue.dropped

    # On the library's delivery thread: nothing may escape into it.
    def _on_alarm(self, native_event):
        try:
            rules = self._rule_list
            index = native_event.rule
            name = rules[index].name if 0 <= index < len(rules) else None
            event = AlarmEvent.from_native(native_event, name, time.time_ns())
            self._alarm_queue.put(event)
        except Exception:
            log.exception("camera %s: an alarm event could not be read", self.address)
            return
        for callback in self._alarm_callbacks:
            try:
                callback(event)
            except Exception:
                self.alarm_callback_failures += 1
                log.exception("camera %s: the alarm callback %r failed on %s", self.address, callback, event)

    # ---- recordings ---------------------------------------------------------------
    def start_recording(self, path: PathLike, *, frames: int | None = None, seconds: float | None = None,
                        queue_frames: int = 32, deflate_level: int = 1) -> Recorder:
        """Starts recording the camera's frames into an HDF5 file (docs/recording.md); see record().

        One recording at a time per Camera. Needs h5py (the package's
        recording extra, ``pip install "ircam[recording]"``).

        Parameters
        ----------
        path : str or os.PathLike
            The file to write (replaced when it exists).
        frames : int, optional
            End after this many frames.
        seconds : float, optional
            End after this many seconds. Without frames= and seconds= it
            records until the Recorder's stop() (or the Camera's close()).
        queue_frames : int
            Frame buffers between the delivery and the writer thread.
        deflate_level : int
            0 (none) to 9.

        Returns
        -------
        Recorder
            At once; its wait() and stop() end the recording.

        Raises
        ------
        IrcamError
            When the camera is closed or recording already.
        RecordingError
            When the file cannot be made, or h5py is not installed.
        ValueError
            For frames, seconds, queue_frames or deflate_level out of range.
        """
        with self._conditions_lock:  # one recording at a time, also when two threads start one
            self._camera("IrcamGetTemperatureMap")  # open, or IrcamError
            if self._recorder is not None:
                raise IrcamError(f"camera {self.address} is already recording to {self._recorder.path}")
            recorder = Recorder(self, path, frames=frames, seconds=seconds, queue_frames=queue_frames,
                                deflate_level=deflate_level)
            self._recorder = recorder
        return recorder

    def record(self, path: PathLike, *, seconds: float | None = None, frames: int | None = None,
               queue_frames: int = 32, deflate_level: int = 1) -> RecordingResult:
        """Records the next frames of the camera into an HDF5 file (docs/recording.md).

        It ends after `frames` frames or `seconds` seconds, whichever comes
        first (one of them is needed). The file keeps every frame as
        delivered, its frame number and time, and the temperature of every
        gray level under the conditions in force (a new table row whenever
        the parameter block, the room pair or the object parameters
        change), made with the library's own map of this camera. The
        frames are written on a thread of their own behind a queue of
        queue_frames buffers: the camera's delivery never waits for the
        disk, and the frames that found the queue full are dropped and
        counted (result.frames_lost, the file's frames_lost). Frames still
        go to the Camera's own queue meanwhile.

        A write that fails (a full disk) ends the recording with a valid
        file of the frames before it and raises RecordingError, whose
        `result` is the RecordingResult. When no frame comes for the
        Camera's timeout the file is closed with the frames so far and
        FrameTimeout is raised (its `recording` is the RecordingResult).

        Parameters
        ----------
        path : str or os.PathLike
            The file to write (replaced when it exists).
        seconds : float, optional
            End after this many seconds.
        frames : int, optional
            End after this many frames (one of the two is needed).
        queue_frames : int
            Frame buffers between the delivery and the writer thread.
        deflate_level : int
            0 (none) to 9.

        Returns
        -------
        RecordingResult
            Once the file is closed.

        Raises
        ------
        RecordingError
            When a write failed (its `result` is the RecordingResult), the
            file cannot be made, or h5py is not installed.
        FrameTimeout
            When no frame came for the Camera's timeout.
        IrcamError
            When the camera is closed or recording already.
        ValueError
            Without frames= and seconds=, or for a value out of range.
        """
        if seconds is None and frames is None:
            raise ValueError("record() needs frames= or seconds= (start_recording() records until stopped)")
        recorder = self.start_recording(path, frames=frames, seconds=seconds, queue_frames=queue_frames,
                                        deflate_level=deflate_level)
        try:
            came = recorder.wait(self.timeout)
        finally:
            result = recorder.stop()
        if result.failed:
            raise RecordingError(result.end_reason, result)
        if not came:
            error = FrameTimeout(f"{self._why_no_frame(self.timeout)}; the recording ended with "
                                 f"{result.frames_written} frames in {result.path}")
            error.recording = result
            raise error
        return result

    def _detach_recorder(self, recorder: Recorder) -> None:
        if self._recorder is recorder:
            self._recorder = None

    # ---- calibration ------------------------------------------------------------
    def camera_parameters(self) -> CameraParameters:
        """The camera parameter block of the calibration-set file read last.

        Raises
        ------
        IrcamError
            When the camera is closed.
        """
        p = _native.CameraParams()
        copied = self._native.IrcamGetCameraParameters(self._camera("IrcamGetCameraParameters"), ctypes.byref(p),
                                                       ctypes.sizeof(p))
        self._check(copied, "IrcamGetCameraParameters")
        raw = ctypes.string_at(ctypes.addressof(p), ctypes.sizeof(p))
        return CameraParameters(tuple(p.Coefficients), p.ReferenceTemperature, p.TemperatureOffset, raw)

    def camera_number(self) -> str:
        """The camera number of the calibration set in use."""
        buffer = ctypes.create_string_buffer(16)
        self._check(self._native.IrcamGetCameraNumber(self._camera("IrcamGetCameraNumber"), buffer, len(buffer)),
                    "IrcamGetCameraNumber")
        return _decode(buffer.value)

    def d_and_e(self) -> tuple[float, float]:
        """D and E of the current calibration set.

        Returns
        -------
        d, e : float
        """
        d, e = ctypes.c_double(), ctypes.c_double()
        self._check(self._native.IrcamGetDAndE(self._camera("IrcamGetDAndE"), ctypes.byref(d), ctypes.byref(e)),
                    "IrcamGetDAndE")
        return d.value, e.value

    def change_dat_file(self, ambient: float) -> None:
        """Records an ambient temperature for set_dat_compensate_mode(), which selects its calibration.

        Parameters
        ----------
        ambient : float
            Degrees Celsius, 5 to 40.

        Raises
        ------
        ValueError
            Outside 5 to 40 degrees.
        IrcamError
            When the camera is closed.
        """
        ambient = self._ambient(ambient)
        self._camera("IrcamSelectAmbient")
        self._deferred_ambient = ambient

    def set_dat_compensate_mode(self, mode: int = 0) -> None:
        """Selects the calibration for the ambient temperature recorded last by change_dat_file().

        Parameters
        ----------
        mode : int
            Taken for the old interface's sake; it changes nothing.
        """
        camera = self._camera("IrcamSelectAmbient")
        if self._deferred_ambient is not None:
            with self._conditions_lock:
                self._check(self._native.IrcamSelectAmbient(camera, self._deferred_ambient), "IrcamSelectAmbient")

    def select_ambient(self, ambient: float) -> None:
        """Selects and applies the calibration for an ambient temperature now, also while frames flow.

        Parameters
        ----------
        ambient : float
            Degrees Celsius, 5 to 40.

        Raises
        ------
        ValueError
            Outside 5 to 40 degrees.
        IrcamError
            When the camera is closed or the library refuses it.
        """
        ambient = self._ambient(ambient)
        with self._conditions_lock:
            self._check(self._native.IrcamSelectAmbient(self._camera("IrcamSelectAmbient"), ambient),
                        "IrcamSelectAmbient")

    @staticmethod
    def _ambient(ambient: float) -> float:
        t = float(ambient)
        if not AMBIENT_MIN <= t <= AMBIENT_MAX:
            raise ValueError(f"ambient temperature {t:g} is outside {AMBIENT_MIN:g} to {AMBIENT_MAX:g} degrees")
        return t

    def set_slope(self, slope: float) -> None:
        """Replaces D and writes it into the calibration-set file loaded last.

        Raises
        ------
        IrcamError
            When no calibration-set file is loaded or it cannot be written.
        """
        result = self._native.IrcamSetSlope(self._camera("IrcamSetSlope"), float(slope))
        if result == _native.OK:
            return
        if result == _native.E_NO_CALIBRATION:
            reason = "no calibration-set file has been loaded, or it cannot be opened for writing"
        elif result == _native.E_IO:
            reason = "writing the slope into the calibration-set file failed"
        else:
            reason = f"IrcamSetSlope failed: {self._native.result_text(result)}"
        raise IrcamError(reason, "IrcamSetSlope", result)

    def environment_temperatures(self) -> tuple[float, float, float]:
        """The three values of the camera's adjtmp.dat (read when it opened).

        Raises
        ------
        IrcamError
            When the camera is closed or the library has no such value.
        """
        camera = self._camera("IrcamGetEnvironmentTemperature")
        values: list[float] = []
        for index in range(3):
            out = ctypes.c_float()
            result = self._native.IrcamGetEnvironmentTemperature(camera, index, ctypes.byref(out))
            if result != _native.OK:
                raise IrcamError(f"no environment value {index}", "IrcamGetEnvironmentTemperature", result)
            values.append(out.value)
        return values[0], values[1], values[2]

    def _calibration_missing(self) -> str | None:
        """Why no calibration set is in use, or None when one is (or the library cannot tell)."""
        status = self.calibration_status()
        if status is None or status.source != "none":
            return None
        folder = self.folder
        where = (f"the camera's calibration folder {folder} does not exist" if not os.path.isdir(folder) else
                 f"none was found in the camera's calibration folder {folder}")
        return (f"no calibration set is loaded, so every pixel corrects to 0 and the temperatures mean "
                f"nothing: {where}. The library reads the camera's kivset*.kiv files, the default kivset.kiv "
                f"and adjtmp.dat there (calibration_folder=; without it, the folder of the library): put the "
                f"camera's calibration files there (the simulator writes its own with ircam-sim "
                f"--write-calibration FOLDER)")

    @property
    def has_calibration_status(self) -> bool:
        """Whether the loaded library tells which calibration is in use."""
        return self._native.has_calibration_status

    def _status(self) -> CalibrationStatus:
        status, copied = self._native.calibration_status(self._camera("IrcamGetCalibrationStatus"))
        self._check(copied, "IrcamGetCalibrationStatus")
        count = max(0, min(2, status.fileCount))
        files = tuple(CalibrationFile(_decode(status.fileName[i].value), status.fileTemperature[i])
                      for i in range(count))
        return CalibrationStatus(_SOURCES.get(status.source, f"unknown ({status.source})"),
                                 status.ambientTemperature, files, _decode(status.cameraNo))

    def calibration_status(self) -> CalibrationStatus | None:
        """The calibration in use.

        Returns
        -------
        CalibrationStatus or None
            While open, as it is now; once closed, as it was at the close;
            None when the loaded library cannot tell.

        Raises
        ------
        IrcamError
            When the camera has never been opened.
        """
        if not self._native.has_calibration_status:
            return None
        if not self._open:
            if self._closed_status is None:
                raise IrcamError(f"camera {self.address} has not been opened: its calibration is selected when "
                                 "it opens", "IrcamGetCalibrationStatus")
            return self._closed_status
        return self._status()

    # ---- lens-cap calibration --------------------------------------------------
    def lens_cap_calibration(self, cover: Callable[[], object] | None = None, timeout: float = 10.0) -> None:
        """Runs a lens-cap (flat-field) calibration and waits until it is done.

        It takes 60 delivered frames. Frames queued before the correction
        applies are discarded, so the next frame read is corrected.

        Parameters
        ----------
        cover : callable, optional
            ``cover()``, called when the library asks for the lens cap; the
            calibration starts over the following frames once it returns.
            An exception it raises ends the calibration and is raised here.
        timeout : float
            Seconds to wait for the calibration to finish.

        Raises
        ------
        CalibrationTimeout
            When it did not finish in time.
        IrcamError
            When the camera is closed or the calibration did not start.
        """
        if not self._open:
            raise IrcamError("a lens-cap calibration needs an open camera", "IrcamBeginLensCap")
        camera = self._camera("IrcamBeginLensCap")
        lens: dict[str, Any] = {"cover": cover, "prompted": False, "error": None, "finished": threading.Event()}
        self._lens = lens
        try:
            result = self._native.IrcamBeginLensCap(camera)
            if result != _native.OK:
                raise IrcamError(f"the lens-cap calibration did not start: {self._native.result_text(result)}",
                                 "IrcamBeginLensCap", result)
            if lens["error"] is not None:
                raise lens["error"]
            if not lens["prompted"]:
                raise IrcamError("the library did not ask for the lens cap", "IrcamBeginLensCap")
            deadline = time.monotonic() + timeout
            finished = lens["finished"].wait(timeout)
            while finished and not self.lens_cap_done and time.monotonic() < deadline:
                time.sleep(0.005)
            if not finished or not self.lens_cap_done:
                s = self.stream_statistics()
                raise CalibrationTimeout(
                    f"the lens-cap calibration did not finish within {timeout:g} s (it takes 60 delivered "
                    f"frames; {s.frames_delivered} delivered since camera {self.address} opened)",
                    "IrcamIsLensCapDone", 0)
        finally:
            self._lens = None

    @property
    def lens_cap_done(self) -> bool:
        """A lens-cap calibration of the open camera has finished and its message was answered."""
        handle = self._handle
        return handle is not None and self._native.IrcamIsLensCapDone(handle) == 1

    def _on_message(self, text: bytes, caption: bytes, style: int) -> None:
        try:
            native = self._native
            message = Message(_decode(text), _decode(caption), style, text, caption, native.message_english(text),
                              native.message_english(caption))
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
                _default_message_sink(message)
        except Exception:
            log.exception("message handler failed")

    # ---- camera control -----------------------------------------------------
    def auto_focus(self, kind: int) -> int:
        """Sends a focus command to the camera.

        Parameters
        ----------
        kind : int
            The focus command type, 0, 1 or 2.

        Returns
        -------
        int
            1 when it was sent, 0 when the system did not take it.

        Raises
        ------
        ValueError
            For another type.
        IrcamError
            When the camera is closed.
        """
        if kind not in (0, 1, 2):
            raise ValueError(f"focus type {kind!r} is not 0, 1 or 2")
        result = self._native.IrcamAutoFocus(self._camera("IrcamAutoFocus"), kind)
        if result == _native.E_SEND:
            return 0
        self._check(result, "IrcamAutoFocus")
        return 1
