"""A frame: the picture as a numpy array, with its number and arrival time."""

import numpy as np


class Frame(np.ndarray):
    """One frame of the camera: numpy.uint16 of shape (640, 512), with

    number        the frame's number in its device session: 1 for the first
                  frame the package received from the library after open(),
                  one more for each frame after it. A gap between two frames
                  read is the frames dropped in between because the queue was
                  full (or discarded by a lens-cap calibration); frames the
                  library itself dropped leave no gap (its stream statistics
                  count those).
    monotonic_ns  time.monotonic_ns() when the library handed the frame over:
                  for intervals and rates.
    time_ns       time.time_ns() at the same moment: the wall clock, for
                  timestamps.

    Views of a frame (slices, copy(), astype()) keep these; the results of
    arithmetic and reductions are plain arrays and numbers. A frame pickles
    with them. None where unknown (a Frame made from another array).
    """

    number = None
    monotonic_ns = None
    time_ns = None

    @classmethod
    def arrived(cls, pixels, number, monotonic_ns, time_ns):
        """A frame owning a copy of pixels, with the given number and arrival times."""
        frame = np.ndarray.__new__(cls, pixels.shape, pixels.dtype)
        np.copyto(frame, pixels)
        frame.number, frame.monotonic_ns, frame.time_ns = number, monotonic_ns, time_ns
        return frame

    @property
    def monotonic(self):
        """monotonic_ns in seconds (float), or None."""
        return None if self.monotonic_ns is None else self.monotonic_ns / 1e9

    @property
    def time(self):
        """time_ns in seconds since the epoch (float, as time.time()), or None."""
        return None if self.time_ns is None else self.time_ns / 1e9

    def __array_finalize__(self, obj):
        if obj is not None:
            self.number = getattr(obj, "number", None)
            self.monotonic_ns = getattr(obj, "monotonic_ns", None)
            self.time_ns = getattr(obj, "time_ns", None)

    # A computed array is no longer the frame: plain ndarray, and a number
    # for a reduction to one value.
    def __array_wrap__(self, array, context=None, return_scalar=False):
        array = array.view(np.ndarray)
        return array[()] if array.ndim == 0 else array

    def __reduce__(self):
        constructor, arguments, state = super().__reduce__()
        return constructor, arguments, (state, self.number, self.monotonic_ns, self.time_ns)

    def __setstate__(self, state):
        array_state, self.number, self.monotonic_ns, self.time_ns = state
        super().__setstate__(array_state)

    def __repr__(self):
        return f"Frame(number={self.number}, time_ns={self.time_ns}, {np.asarray(self)!r})"
