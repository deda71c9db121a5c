"""ircam: the infrared camera library from Python.

    import ircam
    with ircam.Camera(address="192.168.1.166", library="./libircam.so") as cam:
        frame = cam.frames(1)[0]              # ircam.Frame: numpy.uint16, shape (640, 512)
        print(frame.number, frame.time_ns)    # its number in the session, its arrival time
        print(frame.frame_number, frame.timestamp_ns)  # the library's number and time of it
        celsius = cam.temperature_map(frame)  # numpy.float32
        metal = cam.temperature_map(frame, emissivity=0.3, reflected=24.0)  # for this call only
        cam.object_parameters = ircam.ObjectParameters(emissivity=0.95)     # for every conversion
        result = cam.record("run.h5", seconds=10)  # HDF5, read back with ircam.Recording("run.h5")

        cup = ircam.Rectangle((362, 430), (382, 450), name="cup")   # x, y of the delivered frame
        cam.regions = [cup, ircam.Point(160, 300, name="palm")]
        cam.alarm_rules = [ircam.Rule.level(cup, alarm=80, pre_alarm=70, hysteresis=2, delay=5)]
        cam.on_alarm(print)                   # on the library's thread
        frame = cam.next_frame()
        print(frame.statistics[0].max, frame.alarm_states)  # the library's, per frame
        ircam.measure(frame, [cup], camera=cam)             # the same, for any frame

Several cameras are open at once, each with its own address and calibration
folder: ircam.Camera(address="192.168.1.167", calibration_folder="line2").
"""

from .camera import CAMERA_PORT, DEFAULT_ADDRESS, FRAME_SHAPE, Camera
from .errors import (
    CalibrationMissing,
    CalibrationTimeout,
    CalibrationWarning,
    FrameTimeout,
    IrcamError,
    LibraryError,
    OpenError,
    RecordingError,
    RegionError,
    RuleError,
)
from .values import CalibrationFile, CalibrationStatus, CameraParameters, Message, ObjectParameters, StreamStatistics
from ._native import MB_ICONWARNING, MB_OK
from ._frame import Frame
from .alarms import AlarmEvent, AlarmSet, AlarmState, Rule
from .regions import Ellipse, Line, Point, Polygon, Rectangle, Region, RegionStatistics, measure
from ._queue import FrameQueue
from ._recorder import Recorder, RecordingResult
from .recording import Recording

__version__ = "0.1.0"

__all__ = [
    "CAMERA_PORT", "DEFAULT_ADDRESS", "FRAME_SHAPE", "MB_ICONWARNING", "MB_OK",
    "CalibrationFile", "CalibrationMissing", "CalibrationStatus", "CalibrationTimeout",
    "CalibrationWarning", "Camera", "CameraParameters",
    "Frame", "FrameQueue", "FrameTimeout", "IrcamError", "LibraryError", "Message", "ObjectParameters",
    "OpenError", "Recorder", "Recording", "RecordingError", "RecordingResult", "StreamStatistics",
    "AlarmEvent", "AlarmSet", "AlarmState", "Ellipse", "Line", "Point", "Polygon", "Rectangle", "Region",
    "RegionError", "RegionStatistics", "Rule", "RuleError", "measure",
]
