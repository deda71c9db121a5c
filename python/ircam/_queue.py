"""A bounded frame queue that drops its oldest frame when the consumer is slow."""

import collections
import threading
import time


class FrameQueue:
    """Frames from the delivery thread to the consumer.

    put() never blocks (the library's delivery thread calls it): when the
    queue is full the oldest frame goes and `dropped` counts it. get() waits
    at most its timeout. close() wakes every waiting get().
    """

    def __init__(self, capacity):
        if capacity < 1:
            raise ValueError("the frame queue needs room for at least one frame")
        self.capacity = capacity
        self.dropped = 0
        self.received = 0
        self._frames = collections.deque()
        self._ready = threading.Condition()
        self._closed = False

    def put(self, frame):
        with self._ready:
            if len(self._frames) >= self.capacity:
                self._frames.popleft()
                self.dropped += 1
            self._frames.append(frame)
            self.received += 1
            self._ready.notify()

    def get(self, timeout):
        """The oldest frame; None after timeout seconds, or at once when closed and empty."""
        deadline = time.monotonic() + max(0.0, timeout)
        with self._ready:
            while not self._frames:
                remaining = deadline - time.monotonic()
                if self._closed or remaining <= 0:
                    return None
                self._ready.wait(remaining)
            return self._frames.popleft()

    def clear(self):
        with self._ready:
            self._frames.clear()

    def open(self):
        with self._ready:
            self._frames.clear()
            self._closed = False

    def close(self):
        with self._ready:
            self._closed = True
            self._ready.notify_all()

    @property
    def closed(self):
        return self._closed

    def __len__(self):
        with self._ready:
            return len(self._frames)
