"""A frame: the picture as a numpy array, with its numbers and times."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

_FIELDS = ("number", "monotonic_ns", "time_ns", "frame_number", "timestamp_ns", "statistics", "room_gray",
           "alarm_states", "measurement_set")


class Frame(np.ndarray):
    """One frame of the camera: numpy.uint16 of shape (640, 512), with its numbers and times.

    Views of a frame (slices, copy(), astype()) keep these; the results of
    arithmetic and reductions are plain arrays and numbers. A frame pickles
    with them. None where unknown (a Frame made from another array; the
    statistics and alarm states are then ()).

    Attributes
    ----------
    number : int or None
        The frame's number in its session: 1 for the first frame the package
        received from the library after open(), one more for each frame
        after it. A gap between two frames read is the frames dropped in
        between because the queue was full (or discarded by a lens-cap
        calibration).
    monotonic_ns : int or None
        time.monotonic_ns() when the library handed the frame to the
        package: for intervals and rates.
    time_ns : int or None
        time.time_ns() at the same moment: the wall clock, for timestamps.
    frame_number : int or None
        The library's number of the frame (IrcamFrame.frameNumber): it counts
        every frame the library's receiver ended for this camera, whole or
        dropped, from the camera's open. Every other whole frame is
        delivered, so it normally steps by 2, and a larger step shows frames
        the library dropped or merged.
    timestamp_ns : int or None
        The library's monotonic time at which the frame's last datagram
        arrived (IrcamFrame.timestampNs); on Linux the clock of
        time.monotonic_ns(), so monotonic_ns - timestamp_ns is the time from
        the network to the package.
    statistics : tuple of RegionStatistics
        The statistics of the camera's regions over this frame, in the order
        the regions were set (camera.regions), computed by the library before
        it handed the frame over; () when none are set.
    room_gray : int or None
        The room reference those statistics used (None without them).
    alarm_states : tuple of AlarmState
        Each alarm rule's state after this frame, in the order the rules were
        set; () when none are set.
    measurement_set : int or None
        The library's number of the regions and rules these statistics and
        states are of (IrcamFrame.measurementSet: 0 before any was set;
        camera.set_measurement returns it); None from a library without it.
    """

    number: int | None = None
    monotonic_ns: int | None = None
    time_ns: int | None = None
    frame_number: int | None = None
    timestamp_ns: int | None = None
    statistics: tuple[Any, ...] = ()
    room_gray: int | None = None
    alarm_states: tuple[Any, ...] = ()
    measurement_set: int | None = None

    @classmethod
    def arrived(cls, pixels: npt.NDArray[np.uint16], number: int | None, monotonic_ns: int | None,
                time_ns: int | None, frame_number: int | None = None, timestamp_ns: int | None = None,
                statistics: tuple[Any, ...] = (), room_gray: int | None = None, alarm_states: tuple[Any, ...] = (),
                measurement_set: int | None = None) -> Frame:
        """A frame owning a copy of pixels, with the given numbers, times and statistics.

        Parameters
        ----------
        pixels : numpy.ndarray
            Copied into the new frame (its shape and type kept).
        number, monotonic_ns, time_ns : int or None
            The frame's number in its session and its arrival times.
        frame_number, timestamp_ns, room_gray, measurement_set : int, optional
            The library's numbers and time of the frame.
        statistics, alarm_states : tuple, optional
            Its regions' statistics and its rules' states.

        Returns
        -------
        Frame
        """
        frame = np.ndarray.__new__(cls, pixels.shape, pixels.dtype)
        np.copyto(frame, pixels)
        frame.number, frame.monotonic_ns, frame.time_ns = number, monotonic_ns, time_ns
        frame.frame_number, frame.timestamp_ns = frame_number, timestamp_ns
        frame.statistics, frame.room_gray, frame.alarm_states = statistics, room_gray, alarm_states
        frame.measurement_set = measurement_set
        return frame

    @property
    def monotonic(self) -> float | None:
        """monotonic_ns in seconds (float), or None."""
        return None if self.monotonic_ns is None else self.monotonic_ns / 1e9

    @property
    def time(self) -> float | None:
        """time_ns in seconds since the epoch (float, as time.time()), or None."""
        return None if self.time_ns is None else self.time_ns / 1e9

    @property
    def timestamp(self) -> float | None:
        """timestamp_ns in seconds (float), or None."""
        return None if self.timestamp_ns is None else self.timestamp_ns / 1e9

    def __array_finalize__(self, obj):
        if obj is not None:
            for name in _FIELDS:
                setattr(self, name, getattr(obj, name, _DEFAULTS[name]))

    # A computed array is no longer the frame: plain ndarray, and a number
    # for a reduction to one value.
    def __array_wrap__(self, array, context=None, return_scalar=False):
        array = array.view(np.ndarray)
        return array[()] if array.ndim == 0 else array

    def __reduce__(self):
        constructor, arguments, state = super().__reduce__()
        return constructor, arguments, (state, *(getattr(self, name) for name in _FIELDS))

    def __setstate__(self, state):
        # A pickle of an older package carries only the first three.
        array_state, *values = state
        for name, value in zip(_FIELDS, values + [_DEFAULTS[name] for name in _FIELDS[len(values):]]):
            setattr(self, name, value)
        super().__setstate__(array_state)

    def __repr__(self):
        return (f"Frame(number={self.number}, frame_number={self.frame_number}, time_ns={self.time_ns}, "
                f"{np.asarray(self)!r})")


_DEFAULTS = {name: getattr(Frame, name) for name in _FIELDS}
