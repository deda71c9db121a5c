"""The library's C exports through ctypes: loading, structures and signatures.

One `Native` object per loaded library file. The library keeps all its state
process-wide (one device session, one calibration), so a file is loaded once
per process and every `Camera` over it shares the one `Native`.

The exports are cdecl on Windows too, so the library is a `ctypes.CDLL`
everywhere (which also releases the GIL around every call: a call such as
`CloseDevice` can wait for the delivery thread while that thread runs a
Python callback).
"""

import ctypes
import logging
import os
import sys
import threading

ROTATED_WIDTH = 512
ROTATED_HEIGHT = 640
ROTATED_PIXELS = ROTATED_WIDTH * ROTATED_HEIGHT

MB_OK = 0x00
MB_ICONWARNING = 0x30

# Where the current calibration set came from (GetCalibrationStatus).
CALIBRATION_NONE = 0
CALIBRATION_FILE = 1
CALIBRATION_INTERPOLATED = 2
CALIBRATION_DEFAULT_FILE = 3
CALIBRATION_NAME_SIZE = 260

DEFAULT_LIBRARY = "ircam.dll" if sys.platform == "win32" else "libircam.so"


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


assert ctypes.sizeof(CameraParams) == 116
assert CameraParams.ReferenceTemperature.offset == 80
assert CameraParams.TemperatureOffset.offset == 108
assert ctypes.sizeof(IrcamCalibrationStatus) == 552

# The exports and their callbacks are cdecl on every system: CFUNCTYPE, not WINFUNCTYPE.
FrameCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
MessageCallback = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint)

_u16p = ctypes.POINTER(ctypes.c_uint16)
_f32p = ctypes.POINTER(ctypes.c_float)
_f64p = ctypes.POINTER(ctypes.c_double)

# name: (result type, argument types); every one of them is required.
_EXPORTS = {
    "OpenDevice": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32, FrameCallback, _u16p]),
    "CloseDevice": (ctypes.c_int32, []),
    "AutoFocus": (ctypes.c_int32, [ctypes.c_int32]),
    "PutCameraIPAddress": (None, [ctypes.c_char_p]),
    "GetCameraNo": (None, [ctypes.c_char_p]),
    "GetCameraParameter": (ctypes.POINTER(CameraParams), []),
    "GetDAndE": (None, [_f64p, _f64p]),
    "ChangeTheDatFile": (None, [ctypes.c_float]),
    "SetDatCompensateMode": (None, [ctypes.c_int32]),
    "SetSlope": (ctypes.c_int32, [ctypes.c_double]),
    "GetEntironmentTemperature": (ctypes.c_int32, [_f32p, ctypes.c_int32]),
    "BeginHandJiaoYan": (None, []),
    "IsHandJiaoYanOk": (ctypes.c_int32, []),
    "GetTemperature": (ctypes.c_float, [ctypes.c_uint16, ctypes.c_uint16]),
    "GetGrayValueByTemperature": (ctypes.c_uint16, [ctypes.c_float, ctypes.c_float, ctypes.c_uint16]),
    "SetShiWen": (ctypes.c_uint16, [ctypes.c_float, ctypes.c_uint16]),
    "SetMessageHandler": (None, [MessageCallback]),
    "GetTemperatureMap": (ctypes.c_int32, [_u16p, _f32p, ctypes.c_int32, ctypes.c_uint16]),
    "GetStreamStatistics": (ctypes.c_int32, [ctypes.POINTER(IrcamStreamStats), ctypes.c_int32]),
}

# Looked up when present: newer extensions a library may not have yet.
_OPTIONAL_EXPORTS = {
    "GetCalibrationStatus": (ctypes.c_int32, [ctypes.POINTER(IrcamCalibrationStatus), ctypes.c_int32]),
}


class LibraryError(OSError):
    """The library file could not be loaded or lacks an export."""


class Native:
    """One loaded library file with its exports bound and typed.

    The frame and message callbacks handed to the library live as long as
    this object (that is, as long as the process): the library may call
    them after a session has ended, for instance a completion message still
    on its way, and a freed ctypes callback would crash it.
    """

    def __init__(self, path):
        self.path = path
        try:
            self.dll = ctypes.CDLL(path)
        except OSError as error:
            raise LibraryError(f"cannot load the camera library {path!r}: {error}") from error
        missing = []
        for name, (restype, argtypes) in _EXPORTS.items():
            if not self._bind(name, restype, argtypes):
                missing.append(name)
        if missing:
            raise LibraryError(f"{path} lacks the export(s) {', '.join(missing)}")
        self.has_calibration_status = all(
            self._bind(name, restype, argtypes) for name, (restype, argtypes) in _OPTIONAL_EXPORTS.items())

        # The one session a process can have: who receives frames and messages.
        self.lock = threading.Lock()
        self.owner = None
        self.frame_buffer = (ctypes.c_uint16 * ROTATED_PIXELS)()
        self.frame_callback = FrameCallback(self._on_frame)
        self.message_callback = MessageCallback(self._on_message)
        self.message_sink = None
        self.SetMessageHandler(self.message_callback)

    def _bind(self, name, restype, argtypes):
        try:
            function = getattr(self.dll, name)
        except AttributeError:
            return False
        function.restype = restype
        function.argtypes = argtypes
        setattr(self, name, function)
        return True

    # Runs on the library's delivery thread. An exception must not leave a
    # ctypes callback (it would only be printed), so the owner catches its own.
    def _on_frame(self, _context):
        owner = self.owner
        if owner is not None:
            owner._deliver(self.frame_buffer)

    # Runs on the thread that shows the message: a host thread or the
    # delivery thread. The library waits until this returns.
    def _on_message(self, text, caption, style):
        sink = self.message_sink
        if sink is not None:
            sink(text or b"", caption or b"", int(style))
        else:  # no session open: nobody to answer, so it is only logged
            logging.getLogger("ircam").warning(
                "library message: %s: %s", (caption or b"").decode("cp936", errors="replace"),
                (text or b"").decode("cp936", errors="replace"))

    def stream_statistics(self):
        stats = IrcamStreamStats()
        copied = self.GetStreamStatistics(ctypes.byref(stats), ctypes.sizeof(stats))
        return stats, copied

    def calibration_status(self):
        status = IrcamCalibrationStatus()
        copied = self.GetCalibrationStatus(ctypes.byref(status), ctypes.sizeof(status))
        return status, copied


_loaded = {}
_loaded_lock = threading.Lock()


def load(library=None):
    """The `Native` of a library file, loaded at its first use.

    library: a path to libircam.so / ircam.dll, or None for the system's
    search (the library name alone). Paths are compared after resolving
    them, so two spellings of one file share one load.
    """
    if library is None:
        key = DEFAULT_LIBRARY
    else:
        key = os.path.realpath(os.fspath(library))
    with _loaded_lock:
        native = _loaded.get(key)
        if native is None:
            native = Native(key)
            _loaded[key] = native
        return native
