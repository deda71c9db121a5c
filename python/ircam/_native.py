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
import ctypes.util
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

    def __init__(self, path, dll):
        self.path = path
        self.dll = dll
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


_loaded = {}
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
