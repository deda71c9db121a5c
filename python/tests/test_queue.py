"""The frame queue between the library's delivery thread and the consumer."""

import threading
import time

import pytest

from ircam import FrameQueue


def test_a_full_queue_drops_the_oldest_and_counts_it():
    q = FrameQueue(3)
    for i in range(7):
        q.put(i)
    assert (q.received, q.dropped, len(q)) == (7, 4, 3)
    assert [q.get(0), q.get(0), q.get(0)] == [4, 5, 6]
    assert q.get(0) is None


def test_get_waits_at_most_its_timeout():
    q = FrameQueue(2)
    start = time.monotonic()
    assert q.get(0.2) is None
    assert 0.15 <= time.monotonic() - start < 2.0


def test_a_frame_put_from_another_thread_wakes_the_waiting_get():
    q = FrameQueue(2)
    timer = threading.Timer(0.05, q.put, args=("frame",))
    timer.start()
    start = time.monotonic()
    assert q.get(5.0) == "frame"
    assert time.monotonic() - start < 2.0
    timer.join()


def test_close_wakes_a_waiting_get_and_keeps_what_is_queued():
    q = FrameQueue(2)
    q.put("last")
    assert q.get(0) == "last"
    threading.Timer(0.05, q.close).start()
    start = time.monotonic()
    assert q.get(5.0) is None
    assert time.monotonic() - start < 2.0
    q.open()
    q.put("next")
    q.close()
    assert q.get(5.0) == "next"  # closing does not throw away what is queued


def test_a_queue_needs_room_for_one_frame():
    with pytest.raises(ValueError):
        FrameQueue(0)
