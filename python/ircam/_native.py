"""The library's C exports through ctypes: loading, structures and signatures.

One `Native` object per loaded library file. The package drives every
camera through the library's handle API (IrcamOpen, IrcamClose and the
Ircam* functions of one camera), so several cameras are open at once over
one `Native`: it keeps the cameras open through it and routes each frame,
alarm event and message to its camera by the context given to IrcamOpen
(each camera's messages come through its own message callback; the
process-wide handler only logs those about no camera of the package).

The exports are cdecl on Windows too, so the library is a `ctypes.CDLL`
everywhere (which also releases the GIL around every call: a call such as
`IrcamClose` can wait for the delivery thread while that thread runs a
Python callback).
"""

from __future__ import annotations

import atexit
import ctypes
import ctypes.util
import itertools
import logging
import os
import sys
import threading
from typing import TYPE_CHECKING, Any

from .errors import IrcamError, LibraryError

ROTATED_WIDTH = 512
ROTATED_HEIGHT = 640
ROTATED_PIXELS = ROTATED_WIDTH * ROTATED_HEIGHT

MB_OK = 0x00
MB_ICONWARNING = 0x30

# Where the current calibration set came from (IrcamGetCalibrationStatus).
CALIBRATION_NONE = 0
CALIBRATION_FILE = 1
CALIBRATION_INTERPOLATED = 2
CALIBRATION_DEFAULT_FILE = 3
CALIBRATION_NAME_SIZE = 260

# Results of the handle API.
OK = 0
E_ARGUMENT = -1
E_SIZE = -2
E_ADDRESS = -3
E_ADDRESS_IN_USE = -4
E_PORT_TAKEN = -5
E_NETWORK = -6
E_RESOURCES = -7
E_HANDLE = -8
E_RANGE = -9
E_NO_CALIBRATION = -10
E_IO = -11
E_SEND = -12
E_BUSY = -13
E_NOT_OPEN = -14

DEFAULT_LIBRARY = "ircam.dll" if sys.platform == "win32" else "libircam.so"
LIBRARY_VARIABLE = "IRCAM_LIBRARY"
_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


class CameraParams(ctypes.Structure):
    """The 116-byte camera parameter block, without padding."""

    _pack_ = 1
    _fields_ = [
        ("Coefficients", ctypes.c_double * 5),
        ("Reserved40", ctypes.c_uint8 * 40),
        ("ReferenceTemperature", ctypes.c_double),
        ("Reserved88", ctypes.c_uint8 * 10),
        ("Reserved98", ctypes.c_uint8),
        ("Reserved99", ctypes.c_uint8 * 9),
        ("TemperatureOffset", ctypes.c_double),
    ]


class IrcamStreamStats(ctypes.Structure):
    _fields_ = [
        ("datagramsReceived", ctypes.c_uint64),
        ("ignoredForeignSource", ctypes.c_uint64),
        ("ignoredNotFrame", ctypes.c_uint64),
        ("ignoredBadLength", ctypes.c_uint64),
        ("ignoredBadSegment", ctypes.c_uint64),
        ("framesCompleted", ctypes.c_uint64),
        ("framesDropped", ctypes.c_uint64),
        ("framesHandedOver", ctypes.c_uint64),
        ("framesDelivered", ctypes.c_uint64),
        ("handOversMerged", ctypes.c_uint64),
        ("lastLatencyNs", ctypes.c_uint64),
        ("receiveBufferBytes", ctypes.c_int32),
        ("sessionOpen", ctypes.c_int32),
        # Added at the end; an older library copies fewer bytes and leaves it 0.
        ("datagramsDroppedBySystem", ctypes.c_uint64),
    ]


class IrcamCalibrationStatus(ctypes.Structure):
    _fields_ = [
        ("source", ctypes.c_int32),
        ("ambientTemperature", ctypes.c_float),
        ("fileCount", ctypes.c_int32),
        ("fileTemperature", ctypes.c_float * 2),
        ("cameraNo", ctypes.c_char * 12),
        ("fileName", (ctypes.c_char * CALIBRATION_NAME_SIZE) * 2),
    ]


class IrcamObjectParameters(ctypes.Structure):
    """A camera's object parameters; the library may let it grow at its end."""

    _fields_ = [
        ("emissivity", ctypes.c_float),
        ("reflectedTemperature", ctypes.c_float),
        ("atmosphereTemperature", ctypes.c_float),
        ("atmosphereTransmission", ctypes.c_float),
    ]


# ---- measurement regions ----------------------------------------------------------
REGION_POINT = 0
REGION_LINE = 1
REGION_RECTANGLE = 2
REGION_ELLIPSE = 3
REGION_POLYGON = 4
REGION_MAX_POINTS = 64
MAX_REGIONS = 64  # a camera holds at most this many regions, and as many rules
REGION_COORDINATE_LIMIT = 100000.0
MAX_FRAME_SIDE = 4096  # IrcamMeasureRegions and IrcamRegionMask: 1 to this many pixels a side


class IrcamPoint(ctypes.Structure):
    _fields_ = [("x", ctypes.c_float), ("y", ctypes.c_float)]


class IrcamRegion(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_int32),
        ("shape", ctypes.c_int32),
        ("pointCount", ctypes.c_int32),
        ("points", IrcamPoint * REGION_MAX_POINTS),
        ("useObjectParameters", ctypes.c_int32),
        ("objectParameters", IrcamObjectParameters),
    ]


class IrcamRegionStatistics(ctypes.Structure):
    """One region's statistics; size is the library's sizeof of it, as it filled the entry."""

    _fields_ = [
        ("size", ctypes.c_int32),
        ("pixelCount", ctypes.c_int32),
        ("minimum", ctypes.c_float),
        ("maximum", ctypes.c_float),
        ("mean", ctypes.c_float),
        ("standardDeviation", ctypes.c_float),
        ("minimumX", ctypes.c_int32),
        ("minimumY", ctypes.c_int32),
        ("maximumX", ctypes.c_int32),
        ("maximumY", ctypes.c_int32),
        ("noTemperatureCount", ctypes.c_int32),
    ]


# ---- alarms -------------------------------------------------------------------------
QUANTITY_MAXIMUM = 0
QUANTITY_MINIMUM = 1
QUANTITY_MEAN = 2
ALARM_LEVEL = 0
ALARM_DIFFERENCE = 1
ALARM_RISE = 2
ALARM_ABOVE = 0
ALARM_BELOW = 1
ALARM_NORMAL = 0
ALARM_PRE_ALARM = 1
ALARM_ALARM = 2
EVENT_STATE = 0
EVENT_STREAM_LOST = 1
EVENT_STREAM_BACK = 2


class IrcamAlarmRule(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_int32),
        ("kind", ctypes.c_int32),
        ("quantity", ctypes.c_int32),
        ("region", ctypes.c_int32),
        ("otherRegion", ctypes.c_int32),
        ("condition", ctypes.c_int32),
        ("preAlarmLevel", ctypes.c_float),
        ("alarmLevel", ctypes.c_float),
        ("hysteresis", ctypes.c_float),
        ("delaySeconds", ctypes.c_float),
        ("windowSeconds", ctypes.c_float),
    ]


class IrcamAlarmEvent(ctypes.Structure):
    """A change of a rule's state, or the stream's loss or return; size as the library filled it."""

    _fields_ = [
        ("size", ctypes.c_int32),
        ("kind", ctypes.c_int32),
        ("rule", ctypes.c_int32),
        ("state", ctypes.c_int32),
        ("previousState", ctypes.c_int32),
        ("value", ctypes.c_float),
        ("frameNumber", ctypes.c_uint64),
        ("timestampNs", ctypes.c_uint64),
        # The camera's measurement set of the rule (0: a host's alarm set).
        ("measurementSet", ctypes.c_uint32),
    ]


class IrcamFrame(ctypes.Structure):
    """What the library hands the frame callback; it may grow at its end (size says how far it is filled)."""

    _fields_ = [
        ("size", ctypes.c_int32),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("pixels", ctypes.POINTER(ctypes.c_uint16)),
        ("frameNumber", ctypes.c_uint64),
        ("timestampNs", ctypes.c_uint64),
        # The statistics of the camera's regions and the room reference they used.
        ("regionCount", ctypes.c_int32),
        ("regionStatistics", ctypes.POINTER(IrcamRegionStatistics)),
        ("roomGray", ctypes.c_int32),
        # Each alarm rule's state after this frame.
        ("alarmCount", ctypes.c_int32),
        ("alarmStates", ctypes.POINTER(ctypes.c_int32)),
        # The measurement set the statistics and states are of.
        ("measurementSet", ctypes.c_uint32),
    ]


# The exports and their callbacks are cdecl on every system: CFUNCTYPE, not WINFUNCTYPE.
IrcamFrameCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(IrcamFrame), ctypes.c_void_p)
IrcamMessageCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint,
                                        ctypes.c_void_p)
IrcamAlarmCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(IrcamAlarmEvent), ctypes.c_void_p)


class IrcamCameraOptions(ctypes.Structure):
    """The options of IrcamOpen. A library older than the alarms is given the size up to context
    (OPTIONS_SIZE_BEFORE_ALARMS), which every library takes."""

    _fields_ = [
        ("size", ctypes.c_int32),
        ("address", ctypes.c_char_p),
        ("calibrationFolder", ctypes.c_char_p),
        ("callback", IrcamFrameCallback),
        ("context", ctypes.c_void_p),
        ("alarmCallback", IrcamAlarmCallback),
        ("alarmContext", ctypes.c_void_p),
        # No frame for this long raises the stream-lost event; 0: 2000 ms; else 100 to 3600000.
        ("streamTimeoutMs", ctypes.c_int32),
        # The camera's own messages; null: the process-wide route.
        ("messageCallback", IrcamMessageCallback),
        ("messageContext", ctypes.c_void_p),
    ]


OPTIONS_SIZE_BEFORE_ALARMS = IrcamCameraOptions.alarmCallback.offset
STREAM_TIMEOUT_MS_MIN, STREAM_TIMEOUT_MS_MAX = 100, 3600000


assert ctypes.sizeof(IrcamObjectParameters) == 16
assert ctypes.sizeof(CameraParams) == 116
assert CameraParams.ReferenceTemperature.offset == 80
assert CameraParams.TemperatureOffset.offset == 108
assert ctypes.sizeof(IrcamCalibrationStatus) == 552
assert ctypes.sizeof(IrcamRegion) == 544
assert ctypes.sizeof(IrcamRegionStatistics) == 44
assert ctypes.sizeof(IrcamAlarmRule) == 44
assert IrcamAlarmEvent.measurementSet.offset == 40

_camera = ctypes.c_void_p
_u16p = ctypes.POINTER(ctypes.c_uint16)
_f32p = ctypes.POINTER(ctypes.c_float)
_f64p = ctypes.POINTER(ctypes.c_double)
_i32 = ctypes.c_int32

# name: (result type, argument types); every one of them is required.
_EXPORTS = {
    "IrcamOpen": (_i32, [ctypes.POINTER(IrcamCameraOptions), ctypes.POINTER(ctypes.c_void_p)]),
    "IrcamClose": (_i32, [_camera]),
    "IrcamDefaultCamera": (_camera, []),
    "IrcamResultText": (ctypes.c_char_p, [_i32]),
    "IrcamGetStreamStatistics": (_i32, [_camera, ctypes.POINTER(IrcamStreamStats), _i32]),
    "IrcamUnroutedDatagrams": (ctypes.c_uint64, []),
    "IrcamGetTemperatureMap": (_i32, [_camera, _u16p, _f32p, _i32, ctypes.c_uint16]),
    "IrcamGetTemperature": (ctypes.c_float, [_camera, ctypes.c_uint16, ctypes.c_uint16]),
    "IrcamGetGrayValueByTemperature": (ctypes.c_uint16, [_camera, ctypes.c_float, ctypes.c_float, ctypes.c_uint16]),
    "IrcamSetRoomTemperature": (_i32, [_camera, ctypes.c_float]),
    "IrcamSelectAmbient": (_i32, [_camera, ctypes.c_float]),
    "IrcamGetCameraNumber": (_i32, [_camera, ctypes.c_char_p, _i32]),
    "IrcamGetCameraParameters": (_i32, [_camera, ctypes.POINTER(CameraParams), _i32]),
    "IrcamGetDAndE": (_i32, [_camera, _f64p, _f64p]),
    "IrcamSetSlope": (_i32, [_camera, ctypes.c_double]),
    "IrcamGetEnvironmentTemperature": (_i32, [_camera, _i32, _f32p]),
    "IrcamAutoFocus": (_i32, [_camera, _i32]),
    "IrcamBeginLensCap": (_i32, [_camera]),
    "IrcamIsLensCapDone": (_i32, [_camera]),
    "IrcamSetMessageHandler": (None, [IrcamMessageCallback, ctypes.c_void_p]),
}

# Looked up when present.
_OPTIONAL_EXPORTS = {
    "IrcamGetCalibrationStatus": (_i32, [_camera, ctypes.POINTER(IrcamCalibrationStatus), _i32]),
}
# The object parameters and what a recording reads of a camera, looked up
# when present as one group (a library has all of them or none).
_OBJECT_EXPORTS = {
    "IrcamSetObjectParameters": (_i32, [_camera, ctypes.POINTER(IrcamObjectParameters), _i32]),
    "IrcamGetObjectParameters": (_i32, [_camera, ctypes.POINTER(IrcamObjectParameters), _i32]),
    "IrcamGetRoomTemperature": (_i32, [_camera, _f32p]),
    "IrcamLibraryVersion": (ctypes.c_char_p, []),
}
_u8p = ctypes.POINTER(ctypes.c_uint8)
_i32p = ctypes.POINTER(ctypes.c_int32)
# The measurement regions, one group.
_REGION_EXPORTS = {
    "IrcamMeasureRegions": (_i32, [_camera, _u16p, _i32, _i32, ctypes.c_uint16, ctypes.POINTER(IrcamRegion), _i32,
                                   ctypes.POINTER(IrcamRegionStatistics)]),
    "IrcamRegionMask": (_i32, [ctypes.POINTER(IrcamRegion), _i32, _i32, _u8p]),
    "IrcamSetRegions": (_i32, [_camera, ctypes.POINTER(IrcamRegion), _i32]),
    "IrcamSetRegionRoomGray": (_i32, [_camera, _i32]),
}
# The alarms, one group (with them IrcamOpen takes the grown options).
_ALARM_EXPORTS = {
    "IrcamSetAlarmRules": (_i32, [_camera, ctypes.POINTER(IrcamAlarmRule), _i32]),
    "IrcamGetAlarmStates": (_i32, [_camera, _i32p, _i32]),
    "IrcamAlarmSetCreate": (_i32, [ctypes.POINTER(IrcamAlarmRule), _i32, _i32, ctypes.POINTER(ctypes.c_void_p)]),
    "IrcamAlarmSetEvaluate": (_i32, [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint64,
                                     ctypes.POINTER(IrcamRegionStatistics), _i32, ctypes.POINTER(IrcamAlarmEvent),
                                     _i32]),
    "IrcamAlarmSetStates": (_i32, [ctypes.c_void_p, _i32p, _i32]),
    "IrcamAlarmSetDestroy": (None, [ctypes.c_void_p]),
}
# Regions and rules set together, numbered: looked up when present.
_MEASUREMENT_SET_EXPORTS = {
    "IrcamSetMeasurement": (_i32, [_camera, ctypes.POINTER(IrcamRegion), _i32, ctypes.POINTER(IrcamAlarmRule), _i32,
                                   ctypes.POINTER(ctypes.c_uint32)]),
}


def decode(raw):
    """A text of the library (code page 936) as a str."""
    return raw.decode("cp936", errors="replace")


def message_line(text, caption, english, english_caption):
    """A message as the package logs it: "提示: 校验完成 (Notice: Calibration finished.)";
    without the part in parentheses where the library has no English for the text."""
    line = f"{caption}: {text}"
    if english:
        line += f" ({english_caption + ': ' if english_caption else ''}{english})"
    return line


def path_bytes(path):
    """A path as the library's file functions take it (the ANSI code page on Windows)."""
    return path.encode("mbcs") if sys.platform == "win32" else os.fsencode(path)


class Native:
    """One loaded library file with its exports bound and typed, and the cameras open through it.

    The frame, alarm and message callbacks handed to the library live as
    long as this object (that is, as long as the process), so at least as
    long as every camera given them: a freed ctypes callback the library
    still calls would crash it.
    """

    def __init__(self, path: str, dll: ctypes.CDLL) -> None:
        self.path = path
        self.dll = dll
        missing = [name for name, (restype, argtypes) in _EXPORTS.items()
                   if not self._bind(name, restype, argtypes)]
        if missing:
            if hasattr(dll, "OpenDevice"):
                raise LibraryError(
                    f"{path} has the flat exports but not the handle API this package drives every camera "
                    f"through (it lacks {', '.join(missing)}): it is older than the package; use the "
                    f"library this package came with")
            raise LibraryError(f"{path} lacks the export(s) {', '.join(missing)}")
        self.has_calibration_status = all(
            self._bind(name, restype, argtypes) for name, (restype, argtypes) in _OPTIONAL_EXPORTS.items())
        self.has_object_parameters = all(
            [self._bind(name, restype, argtypes) for name, (restype, argtypes) in _OBJECT_EXPORTS.items()])
        self.has_message_english = self._bind("IrcamMessageEnglish", ctypes.c_char_p, [ctypes.c_char_p])
        self.has_regions = all(
            [self._bind(name, restype, argtypes) for name, (restype, argtypes) in _REGION_EXPORTS.items()])
        self.has_alarms = all(
            [self._bind(name, restype, argtypes) for name, (restype, argtypes) in _ALARM_EXPORTS.items()])
        self.has_measurement_set = all(
            [self._bind(name, restype, argtypes) for name, (restype, argtypes) in _MEASUREMENT_SET_EXPORTS.items()])
        self.default_camera = self.IrcamDefaultCamera()

        # The cameras open through this library, by the context their frames,
        # alarm events and messages come with (and by their handle, for the
        # messages of a library that sends them all to the process-wide
        # handler).
        self._lock = threading.Lock()
        self._contexts = itertools.count(1)
        self._by_context: dict[int, Any] = {}
        self._by_handle: dict[int, Any] = {}
        self.frame_callback = IrcamFrameCallback(self._on_frame)
        self.alarm_callback = IrcamAlarmCallback(self._on_alarm)
        self.camera_message_callback = IrcamMessageCallback(self._on_camera_message)
        # Messages about no camera of the package: logged, never a message box.
        self.message_callback = IrcamMessageCallback(self._on_message)
        self.IrcamSetMessageHandler(self.message_callback, None)
        atexit.register(self._close_all)

    if TYPE_CHECKING:
        # The exports, bound by _bind() under their own names.
        def __getattr__(self, name: str) -> Any: ...

    def _bind(self, name, restype, argtypes):
        try:
            function = getattr(self.dll, name)
        except AttributeError:
            return False
        function.restype = restype
        function.argtypes = argtypes
        setattr(self, name, function)
        return True

    def result_text(self, result):
        return (self.IrcamResultText(result) or b"").decode("ascii", errors="replace")

    def message_english(self, raw):
        """The library's English of one of its message texts or captions (the bytes a handler
        received); "" for any other text, and where the library is too old to say."""
        english = self.IrcamMessageEnglish(raw) if raw and self.has_message_english else None
        return english.decode("utf-8", errors="replace") if english else ""

    # ---- cameras -------------------------------------------------------------
    def open_camera(self, owner, address, folder, stream_timeout_ms=0):
        """IrcamOpen for owner (a Camera): (result, handle, context). Its frames go to
        owner._deliver(IrcamFrame), its messages to owner._on_message from the first one (during
        the open too) and, with a library that has alarms, its alarm events to
        owner._on_alarm(IrcamAlarmEvent)."""
        options = IrcamCameraOptions()
        options.address = address.encode("ascii")
        options.calibrationFolder = None if folder is None else path_bytes(folder)
        options.callback = self.frame_callback
        if self.has_alarms:
            options.size = ctypes.sizeof(IrcamCameraOptions)
            options.alarmCallback = self.alarm_callback
            options.streamTimeoutMs = stream_timeout_ms
            # The camera's own message route (a library before it ignores these fields).
            options.messageCallback = self.camera_message_callback
        else:  # the struct as a library before the alarms knows it
            options.size = OPTIONS_SIZE_BEFORE_ALARMS
        handle = ctypes.c_void_p()
        with self._lock:
            context = next(self._contexts)
            self._by_context[context] = owner
        options.context = options.alarmContext = options.messageContext = context
        result = self.IrcamOpen(ctypes.byref(options), ctypes.byref(handle))
        with self._lock:
            if result == OK:
                self._by_handle[handle.value] = owner
            else:  # the library calls none of its callbacks after a failed open
                del self._by_context[context]
        return result, (handle.value if result == OK else None), context

    def close_camera(self, handle, context):
        """IrcamClose; the camera's frames and messages go nowhere afterwards."""
        result = self.IrcamClose(handle)
        with self._lock:
            self._by_context.pop(context, None)
            self._by_handle.pop(handle, None)
        return result

    def _close_all(self):
        # At exit: no delivery thread may call into an interpreter that is going away.
        with self._lock:
            cameras = list(self._by_context.values())
        for camera in cameras:
            try:
                camera.close()
            except Exception:
                pass

    # Runs on the camera's delivery thread. An exception must not leave a
    # ctypes callback (it would only be printed), so the owner catches its own.
    def _on_frame(self, _camera, frame, context):
        owner = self._by_context.get(context)
        if owner is not None and frame:
            owner._deliver(frame.contents)

    # Runs on the camera's delivery thread, before the frame callback of the
    # frame that made the change. The owner catches its own exceptions.
    def _on_alarm(self, _camera, event, context):
        owner = self._by_context.get(context)
        if owner is not None and event:
            owner._on_alarm(event.contents)

    # The message callbacks run on the thread that shows the message: a
    # host thread (IrcamOpen's, say) or the delivery thread. The library
    # waits until they return. The owner catches its own exceptions.
    def _on_camera_message(self, _camera, text, caption, style, context):
        owner = self._by_context.get(context)
        if owner is not None:
            owner._on_message(text or b"", caption or b"", int(style))
        else:
            self._log_message(text or b"", caption or b"")

    # The process-wide handler: the messages no camera's own callback took.
    def _on_message(self, camera, text, caption, style, _context):
        text, caption = text or b"", caption or b""
        owner = self._by_handle.get(camera) if camera else None
        if owner is not None:  # a library without the cameras' own callbacks
            owner._on_message(text, caption, int(style))
        else:  # about no camera of this package: nobody to answer, so it is only logged
            self._log_message(text, caption)

    def _log_message(self, text, caption):
        logging.getLogger("ircam").warning(
            "library message: %s", message_line(decode(text), decode(caption), self.message_english(text),
                                                self.message_english(caption)))

    def stream_statistics(self, handle):
        stats = IrcamStreamStats()
        copied = self.IrcamGetStreamStatistics(handle, ctypes.byref(stats), ctypes.sizeof(stats))
        return stats, copied

    def object_parameters(self, handle):
        """(IrcamObjectParameters, result) of IrcamGetObjectParameters."""
        p = IrcamObjectParameters()
        result = self.IrcamGetObjectParameters(handle, ctypes.byref(p), ctypes.sizeof(p))
        return p, result

    def set_object_parameters(self, handle, emissivity, reflected, atmosphere, transmission):
        """IrcamSetObjectParameters: its result."""
        p = IrcamObjectParameters(emissivity, reflected, atmosphere, transmission)
        return self.IrcamSetObjectParameters(handle, ctypes.byref(p), ctypes.sizeof(p))

    def calibration_status(self, handle):
        status = IrcamCalibrationStatus()
        copied = self.IrcamGetCalibrationStatus(handle, ctypes.byref(status), ctypes.sizeof(status))
        return status, copied


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _file_of(dll, name):
    """The file a loaded library came from (name when the system cannot tell)."""
    try:
        if sys.platform == "win32":
            buffer = ctypes.create_unicode_buffer(32768)
            length = ctypes.windll.kernel32.GetModuleFileNameW(ctypes.c_void_p(dll._handle), buffer, len(buffer))
            return os.path.realpath(buffer.value) if length else name
        info = _DlInfo()
        dladdr = ctypes.CDLL(None).dladdr
        dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
        if dladdr(ctypes.cast(dll.OpenDevice, ctypes.c_void_p), ctypes.byref(info)) and info.dli_fname:
            return os.path.realpath(os.fsdecode(info.dli_fname))
    except (AttributeError, OSError):
        pass  # not our library (it is refused next), or no dladdr
    return name


_loaded: dict[str, Native] = {}
_loaded_lock = threading.Lock()


def _load(name, how):
    """The Native of the file name names (a path, or a bare name for the system's search)."""
    key = os.path.realpath(name) if os.sep in name or (os.altsep and os.altsep in name) else None
    with _loaded_lock:
        if key in _loaded:
            return _loaded[key]
        try:
            dll = ctypes.CDLL(key or name)
        except OSError as error:
            raise LibraryError(f"cannot load the camera library {key or name!r} ({how}): {error}") from error
        key = key or _file_of(dll, name)
        if key not in _loaded:
            _loaded[key] = Native(key, dll)
        return _loaded[key]


def in_use(library=None):
    """The Native for the calls that take no camera (masks, measure(), alarm sets): library= when
    given; else the library this process has loaded already when it has one (the Cameras'); else
    load()'s search."""
    if library is None:
        with _loaded_lock:
            natives = set(_loaded.values())
        if len(natives) == 1:
            return natives.pop()
    return load(library)[0]


def with_exports(group, library=None, native=None):
    """native (else in_use(library)) when it has the group of exports ("regions" or "alarms"), else
    IrcamError saying the library is older than the package."""
    native = native or in_use(library)
    if not getattr(native, f"has_{group}"):
        names = ", ".join(list(_REGION_EXPORTS if group == "regions" else _ALARM_EXPORTS)[:2])
        raise IrcamError(f"{native.path} has no {'measurement regions' if group == 'regions' else 'alarms'} "
                         f"({names}): the library is older than this package")
    return native


def search_folders():
    """The folders "beside the package": the package's own, then the one that holds it."""
    return [_PACKAGE_DIR, os.path.dirname(_PACKAGE_DIR)]


def load(library=None):
    """(Native, how it was found) of the camera library, loaded at its first use.

    Looked up in this order, the first that names something wins:
      library=       a path to libircam.so / ircam.dll;
      IRCAM_LIBRARY  the environment variable, a path;
      the installed library, as ctypes.util.find_library("ircam") finds it;
      beside the package, libircam.so in the package's folder or the one
                     that holds it.
    A library named by the first two that cannot be loaded is an error (no
    other is taken in its place). LibraryError lists what was tried. Paths
    are compared after resolving them, so two spellings of one file share
    one load.
    """
    if library is not None:
        return _load(os.path.realpath(os.fspath(library)), "library="), "library="
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        return _load(os.path.realpath(named), LIBRARY_VARIABLE), LIBRARY_VARIABLE
    tried = ["library= (not given)", f"{LIBRARY_VARIABLE} (not set)"]
    how = "ctypes.util.find_library('ircam')"
    found = ctypes.util.find_library("ircam")
    if found is None:
        tried.append(f"{how} (found nothing)")
    else:
        try:
            return _load(found, how), how
        except LibraryError as error:
            tried.append(f"{how} found {found!r}: {error}")
    for folder in search_folders():
        path = os.path.join(folder, DEFAULT_LIBRARY)
        if os.path.exists(path):
            return _load(path, "beside the package"), "beside the package"
        tried.append(f"{path} (no such file)")
    raise LibraryError(f"no camera library found; tried {'; '.join(tried)}. Give its path as library= or in "
                       f"{LIBRARY_VARIABLE}, or install it where the system's loader finds it")
