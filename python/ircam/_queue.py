"""A bounded frame queue that drops its oldest frame when the consumer is slow."""

from __future__ import annotations

import collections
import threading
import time
from typing import Generic, TypeVar

T = TypeVar("T")


class FrameQueue(Generic[T]):
    """Frames (or any objects) from the delivery thread to the consumer.

    put() never blocks (the library's delivery thread calls it): when the
    queue is full the oldest frame goes and `dropped` counts it. get() waits
    at most its timeout. close() wakes every waiting get().

    Parameters
    ----------
    capacity : int
        The most it holds, 1 or more.

    Raises
    ------
    ValueError
        For a capacity below 1.

    Attributes
    ----------
    capacity : int
        As given.
    dropped : int
        Items pushed out by put() because the queue was full.
    received : int
        Items put() in all.
    """

    def __init__(self, capacity: int) -> None:
        if capacity < 1:
            raise ValueError("the frame queue needs room for at least one frame")
        self.capacity = capacity
        self.dropped = 0
        self.received = 0
        self._frames: collections.deque[T] = collections.deque()
        self._ready = threading.Condition()
        self._closed = False

    def put(self, frame: T) -> None:
        """Appends frame, pushing out the oldest when full; never blocks."""
        with self._ready:
            if len(self._frames) >= self.capacity:
                self._frames.popleft()
                self.dropped += 1
            self._frames.append(frame)
            self.received += 1
            self._ready.notify()

    def get(self, timeout: float) -> T | None:
        """The oldest item, waited for when there is none.

        Parameters
        ----------
        timeout : float
            Seconds to wait at most.

        Returns
        -------
        object or None
            The oldest item; None after timeout seconds, or at once when the
            queue is closed and empty.
        """
        deadline = time.monotonic() + max(0.0, timeout)
        with self._ready:
            while not self._frames:
                remaining = deadline - time.monotonic()
                if self._closed or remaining <= 0:
                    return None
                self._ready.wait(remaining)
            return self._frames.popleft()

    def clear(self) -> None:
        """Drops every item (not counted as dropped)."""
        with self._ready:
            self._frames.clear()

    def open(self) -> None:
        """Empties the queue and opens it again."""
        with self._ready:
            self._frames.clear()
            self._closed = False

    def close(self) -> None:
        """Closes the queue: every waiting get() returns (None when it is empty)."""
        with self._ready:
            self._closed = True
            self._ready.notify_all()

    @property
    def closed(self) -> bool:
        """Whether close() was called since the last open()."""
        return self._closed

    def __len__(self) -> int:
        with self._ready:
            return len(self._frames)
