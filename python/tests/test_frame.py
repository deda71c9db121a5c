"""A frame as numpy sees it: its numbers and times stay with the frame and its views only."""

import pickle

import numpy as np

import ircam

NUMBER, MONOTONIC_NS, TIME_NS = 41, 123_456_789_000, 1_700_000_000_123_456_789
FRAME_NUMBER, TIMESTAMP_NS = 83, 123_456_000_000


def frame():
    pixels = (np.arange(640 * 512) % 60000).astype(np.uint16).reshape(ircam.FRAME_SHAPE)
    return ircam.Frame.arrived(pixels, NUMBER, MONOTONIC_NS, TIME_NS, FRAME_NUMBER, TIMESTAMP_NS)


def stamp(f):
    return f.number, f.monotonic_ns, f.time_ns, f.frame_number, f.timestamp_ns


def test_a_frame_owns_a_copy_of_the_pixels_it_was_made_from():
    pixels = np.zeros(ircam.FRAME_SHAPE, dtype=np.uint16)
    f = ircam.Frame.arrived(pixels, NUMBER, MONOTONIC_NS, TIME_NS, FRAME_NUMBER, TIMESTAMP_NS)
    pixels[0, 0] = 7
    assert f[0, 0] == 0 and f.flags.owndata and f.dtype == np.uint16 and f.shape == ircam.FRAME_SHAPE
    assert stamp(f) == (NUMBER, MONOTONIC_NS, TIME_NS, FRAME_NUMBER, TIMESTAMP_NS)
    assert f.timestamp == TIMESTAMP_NS / 1e9


def test_views_copies_and_pickles_keep_the_number_and_times():
    f = frame()
    for kept in (f[100:200, ::2], f.copy(), f.astype(np.float32), f.T, pickle.loads(pickle.dumps(f))):
        assert isinstance(kept, ircam.Frame)
        assert stamp(kept) == stamp(f)
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(f)), f)


def test_a_pickle_without_the_library_numbers_loads_with_them_unknown():
    f = frame()
    constructor, arguments, state = f.__reduce__()
    older = constructor(*arguments)
    older.__setstate__(state[:4])  # the array's state, number, monotonic_ns, time_ns
    np.testing.assert_array_equal(older, f)
    assert stamp(older) == (NUMBER, MONOTONIC_NS, TIME_NS, None, None)


def test_computed_results_are_plain_arrays_and_numbers():
    f = frame()
    for result in (f + 1, f - f, f > 100, np.sqrt(f)):
        assert type(result) is np.ndarray
    for value in (f.max(), np.mean(f), np.std(f[10:20]), f[3, 4]):
        assert not isinstance(value, np.ndarray)
    assert float(np.mean(f)) == float(np.mean(np.asarray(f)))


def test_a_frame_made_from_another_array_has_no_number_or_times():
    f = np.zeros((2, 2), dtype=np.uint16).view(ircam.Frame)
    assert stamp(f) == (None,) * 5 and f.monotonic is None and f.time is None and f.timestamp is None
    assert "number=None" in repr(f)
