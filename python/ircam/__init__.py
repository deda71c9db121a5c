"""ircam: the infrared camera library from Python.

    import ircam
    with ircam.Camera(address="192.168.1.166", library="./libircam.so") as cam:
        frame = cam.frames(1)[0]              # numpy.uint16, shape (640, 512)
        celsius = cam.temperature_map(frame)  # numpy.float32
"""

from ._native import LibraryError, MB_ICONWARNING, MB_OK
from .camera import (
    CAMERA_PORT,
    DEFAULT_ADDRESS,
    FRAME_SHAPE,
    CalibrationFile,
    CalibrationStatus,
    CalibrationTimeout,
    Camera,
    CameraParameters,
    FrameTimeout,
    IrcamError,
    Message,
    OpenError,
    StreamStatistics,
)
from ._queue import FrameQueue
from .recording import Recording, RecordingError

__version__ = "0.1.0"

__all__ = [
    "CAMERA_PORT", "DEFAULT_ADDRESS", "FRAME_SHAPE", "MB_ICONWARNING", "MB_OK",
    "CalibrationFile", "CalibrationStatus", "CalibrationTimeout", "Camera", "CameraParameters",
    "FrameQueue", "FrameTimeout", "IrcamError", "LibraryError", "Message", "OpenError",
    "Recording", "RecordingError", "StreamStatistics",
]
