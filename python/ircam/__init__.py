"""ircam: the infrared camera library from Python.

    import ircam
    with ircam.Camera(address="192.168.1.166", library="./libircam.so") as cam:
        frame = cam.frames(1)[0]              # ircam.Frame: numpy.uint16, shape (640, 512)
        print(frame.number, frame.time_ns)    # its number in the session, its arrival time
        celsius = cam.temperature_map(frame)  # numpy.float32
"""

from ._native import LibraryError, MB_ICONWARNING, MB_OK
from .camera import (
    CAMERA_PORT,
    DEFAULT_ADDRESS,
    FRAME_SHAPE,
    CalibrationFile,
    CalibrationMissing,
    CalibrationStatus,
    CalibrationTimeout,
    CalibrationWarning,
    Camera,
    CameraParameters,
    FrameTimeout,
    IrcamError,
    Message,
    OpenError,
    StreamStatistics,
)
from ._frame import Frame
from ._queue import FrameQueue
from .recording import Recording, RecordingError

__version__ = "0.1.0"

__all__ = [
    "CAMERA_PORT", "DEFAULT_ADDRESS", "FRAME_SHAPE", "MB_ICONWARNING", "MB_OK",
    "CalibrationFile", "CalibrationMissing", "CalibrationStatus", "CalibrationTimeout",
    "CalibrationWarning", "Camera", "CameraParameters",
    "Frame", "FrameQueue", "FrameTimeout", "IrcamError", "LibraryError", "Message", "OpenError",
    "Recording", "RecordingError", "StreamStatistics",
]
