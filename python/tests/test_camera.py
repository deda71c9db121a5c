"""One camera against the simulator: frames, the queue, statistics, lens cap, ambient."""

import logging
import shutil
import socket
import time
import warnings

import numpy as np
import pytest

import ircam

# Where the simulator's objects are in the host's picture: (row, column).
PALM, CUP, WALL = (300, 160), (440, 372), (100, 440)


def patch(image, at, half=6):
    r, c = at
    return float(np.mean(image[r - half:r + half + 1, c - half:c + half + 1]))


class TestFrames:
    def test_frames_are_copies_of_the_scene_in_uint16(self, camera, start_simulator):
        start_simulator()
        with camera as cam:
            assert cam.is_open and cam.stream_statistics().session_open
            frames = cam.frames(3)
            t = camera.temperature_map(frames[-1])
        assert not camera.is_open and not camera.stream_statistics().session_open
        for f in frames:
            assert f.dtype == np.uint16 and f.shape == ircam.FRAME_SHAPE and f.flags.owndata
        assert not np.array_equal(frames[0], frames[1])  # each its own copy, with its own noise
        assert patch(t, PALM) == pytest.approx(34.0, abs=1.0)
        assert patch(t, CUP) == pytest.approx(60.0, abs=1.0)
        assert patch(t, WALL) == pytest.approx(24.0, abs=1.0)

    def test_iteration_yields_frames_and_ends_with_the_session(self, camera, start_simulator):
        start_simulator()
        taken = []
        with camera as cam:
            for frame in cam:
                taken.append(frame)
                if len(taken) == 3:
                    break
        assert len(taken) == 3
        start = time.monotonic()
        rest = list(camera)  # what was still queued, then the end
        assert len(rest) <= camera._queue.capacity
        assert time.monotonic() - start < 1.0

    def test_a_slow_consumer_loses_the_oldest_frames_and_the_count_says_so(self, library, start_simulator):
        sim = start_simulator()
        with ircam.Camera(address="127.0.0.2", library=library, queue_size=3) as cam:
            deadline = time.monotonic() + 10
            while cam.frames_received < 12 and time.monotonic() < deadline:
                time.sleep(0.05)
            # Once the stream has stopped, every frame the library delivered is one the package
            # received: a frame lost on the way would keep the two apart for good.
            sim.stop()
            deadline, settled = time.monotonic() + 5, False
            while not settled and time.monotonic() < deadline:
                settled = cam.stream_statistics().frames_delivered == cam.frames_received
                time.sleep(0 if settled else 0.05)
            assert settled
        stats = cam.stream_statistics()  # as read at the close, before its last callbacks were made
        assert not stats.session_open
        assert cam.frames_received >= 12
        assert cam.queued == 3
        assert cam.queue_dropped == cam.frames_received - 3
        assert stats.frames_delivered <= cam.frames_received
        newest = cam.frames(3)
        assert all(f.shape == ircam.FRAME_SHAPE for f in newest)

    def test_frames_carry_their_number_in_the_session_and_arrival_time(self, library, start_simulator):
        start_simulator()
        cam = ircam.Camera(address="127.0.0.2", library=library, queue_size=3)
        received, dropped = 0, 0
        for session in range(2):  # the numbers start again with each session
            before = (time.monotonic_ns(), time.time_ns())
            with cam:
                deadline = time.monotonic() + 10
                while cam.frames_received - received < 8 and time.monotonic() < deadline:
                    time.sleep(0.05)
            after = (time.monotonic_ns(), time.time_ns())
            taken = cam.frames(3)
            in_session = cam.frames_received - received
            assert in_session >= 8, session
            # The queue kept the newest three; the numbers show the frames it dropped before them.
            assert [f.number for f in taken] == [in_session - 2, in_session - 1, in_session]
            assert taken[0].number - 1 == cam.queue_dropped - dropped
            assert all(isinstance(f, ircam.Frame) for f in taken)
            for f in taken:
                assert before[0] <= f.monotonic_ns <= after[0] and before[1] <= f.time_ns <= after[1]
                assert f.monotonic == f.monotonic_ns / 1e9 and f.time == f.time_ns / 1e9
            assert taken[0].monotonic_ns < taken[1].monotonic_ns < taken[2].monotonic_ns
            # The library's own number and time of each frame: growing, the time before the package's
            # (the same clock as time.monotonic_ns() on Linux).
            assert 0 < taken[0].frame_number < taken[1].frame_number < taken[2].frame_number
            assert taken[0].timestamp_ns < taken[1].timestamp_ns < taken[2].timestamp_ns
            for f in taken:
                assert before[0] <= f.timestamp_ns <= f.monotonic_ns
            received, dropped = cam.frames_received, cam.queue_dropped

    def test_without_a_camera_a_wait_ends_with_the_reason(self, camera):
        with camera as cam:
            start = time.monotonic()
            with pytest.raises(ircam.FrameTimeout, match="no datagram arrived") as caught:
                cam.next_frame(timeout=0.5)
            assert 0.4 <= time.monotonic() - start < 3.0
            assert isinstance(caught.value, TimeoutError)
            cam.timeout = 0.3
            with pytest.raises(ircam.FrameTimeout):
                next(iter(cam))

    def test_the_statistics_advance_with_the_stream(self, camera, start_simulator):
        start_simulator()
        with camera as cam:
            cam.frames(2)
            first = cam.stream_statistics()
            cam.frames(4)
            later = cam.stream_statistics()
        assert isinstance(later, ircam.StreamStatistics)
        assert later.frames_delivered >= first.frames_delivered + 4
        # Every other whole frame is delivered, 16 datagrams each; the first
        # frame delivered after the first reading may have arrived before it.
        delivered = later.frames_delivered - first.frames_delivered
        assert later.datagrams_received >= first.datagrams_received + (delivered - 1) * 2 * 16
        assert later.frames_completed > first.frames_completed
        assert later.receive_buffer_bytes > 0 and later.last_latency_ns > 0


class TestSession:
    def test_a_taken_camera_port_is_the_reason_open_fails(self, camera):
        blocker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        blocker.bind(("0.0.0.0", ircam.CAMERA_PORT))
        try:
            with pytest.raises(ircam.OpenError, match="port 6351 is taken") as caught:
                camera.open()
            assert caught.value.function == "IrcamOpen" and caught.value.result == ircam._native.E_PORT_TAKEN
            assert not camera.is_open
        finally:
            blocker.close()
        with camera:  # and once the port is free it opens
            assert camera.is_open

    def test_one_address_is_one_open_camera(self, camera, library):
        other = ircam.Camera(address="127.0.0.2", library=library)
        with camera:
            with pytest.raises(ircam.OpenError, match="another open camera of this process has the address "
                                                      "127.0.0.2") as caught:
                other.open()
            assert caught.value.result == ircam._native.E_ADDRESS_IN_USE and not other.is_open
            with ircam.Camera(address="127.0.0.3", library=library) as third:  # another address opens beside
                assert third.is_open and camera.is_open
        with other:
            assert other.is_open

    def test_a_closed_camera_keeps_its_last_reports_and_refuses_what_needs_it_open(self, camera, start_simulator):
        start_simulator()
        with camera as cam:
            frame = cam.next_frame()
            status = cam.calibration_status()
        stats = camera.stream_statistics()
        assert not stats.session_open and stats.frames_delivered >= 1
        assert camera.stream_statistics() == stats  # no longer counting
        assert camera.calibration_status() == status and status.source == "file"
        calls = [lambda: camera.temperature_map(frame), lambda: camera.temperature(8000),
                 lambda: camera.gray_value(30.0), lambda: camera.select_ambient(24.0), camera.camera_number,
                 camera.camera_parameters, camera.d_and_e, camera.environment_temperatures,
                 lambda: camera.set_slope(1.0), lambda: camera.auto_focus(0)]
        for call in calls:
            with pytest.raises(ircam.IrcamError, match="camera 127.0.0.2 is not open"):
                call()
        assert not camera.lens_cap_done

    def test_before_the_first_open_there_are_no_reports_yet(self, camera):
        stats = camera.stream_statistics()
        assert stats.frames_delivered == 0 and stats.datagrams_received == 0 and not stats.session_open
        with pytest.raises(ircam.IrcamError, match="has not been opened"):
            camera.calibration_status()


class TestLensCap:
    def test_the_calibration_flattens_a_uniform_scene_from_the_next_frame_on(self, camera, start_simulator):
        start_simulator("--uniform", "--drift", "100")  # far beyond the default's 6 gray levels
        asked = []
        with camera as cam:
            before = cam.frames(2)[-1].astype(float)
            cam.lens_cap_calibration(cover=lambda: asked.append(time.monotonic()), timeout=10)
            assert cam.lens_cap_done
            after = cam.next_frame().astype(float)
        assert len(asked) == 1
        assert [m.text for m in camera.messages] == ["请盖上摄像头镜头盖后, 按确定", "校验完成"]
        assert all(m.caption == "提示" for m in camera.messages)
        assert np.std(before) > 20       # the drift since the factory calibration
        assert np.std(after) < 5         # left: the sensor's noise

    def test_the_cover_callback_puts_the_cap_on(self, camera, start_simulator):
        sim = start_simulator()

        def cup_above_wall(cam, frame):
            t = cam.temperature_map(frame)
            return patch(t, CUP) - patch(t, WALL)

        def first_frame(cam, shows):
            """The first frame (of at most 250, 5 s of the stream) for which shows(frame)."""
            for _ in range(250):
                frame = cam.next_frame()
                if shows(frame):
                    return frame
            raise AssertionError("no frame showed the change within 250 frames")

        with camera as cam:
            def cover():
                # Frames sent before the cap went on may still be on their way:
                # the calibration starts once one behind the cap has come in
                # (the cup, 36 degrees above the wall, then no warmer than it).
                sim.cap_on()
                first_frame(cam, lambda f: abs(cup_above_wall(cam, f)) < 10)

            cam.lens_cap_calibration(cover=cover, timeout=10)
            capped = cam.temperature_map(cam.next_frame())
            sim.cap_off()
            scene = cam.temperature_map(first_frame(cam, lambda f: cup_above_wall(cam, f) > 20))
        assert np.std(capped) < 0.3
        assert patch(scene, CUP) == pytest.approx(60.0, abs=1.0)

    def test_without_a_session_there_is_no_calibration(self, camera):
        with pytest.raises(ircam.IrcamError, match="needs an open camera"):
            camera.lens_cap_calibration()


class TestAmbient:
    def test_a_selection_while_open_applies_at_once(self, camera, start_simulator):
        start_simulator()
        with camera as cam:
            try:
                wall_24 = patch(cam.temperature_map(cam.next_frame()), WALL)
                cam.select_ambient(30.0)
                if cam.has_calibration_status:
                    assert [f.name for f in cam.calibration_status().files] == ["kivset300.kiv"]
                cam.discard_frames()
                cam.next_frame()  # may have been corrected before the selection
                wall_30 = patch(cam.temperature_map(cam.next_frame()), WALL)
            finally:
                cam.select_ambient(24.0)
        assert abs(wall_30 - wall_24) > 0.5


@pytest.fixture
def bare_library(library, tmp_path, monkeypatch):
    """A copy of the library in a folder without calibration files, which is the working directory.

    A copy is a library of its own in this process: it lists calibration
    files at its first open, from here, and finds none.
    """
    shutil.copy(library, tmp_path / "libircam.so")
    monkeypatch.chdir(tmp_path)
    return str(tmp_path / "libircam.so")


class TestCalibrationMissing:
    def test_open_and_the_first_frame_warn_through_warnings_and_the_logger(self, bare_library, start_simulator,
                                                                         caplog):
        start_simulator()
        cam = ircam.Camera(address="127.0.0.2", library=bare_library)
        with warnings.catch_warnings(record=True) as caught, caplog.at_level(logging.WARNING, logger="ircam"):
            warnings.simplefilter("always")
            with cam:
                at_open = len(caught)
                frames = cam.frames(3)
                frames += [next(iter(cam))]
        assert cam.calibration_status().source == "none"
        assert not frames[0].any()  # what the warnings are about: frames of zeros
        assert at_open == 1
        assert [w.category for w in caught] == [ircam.CalibrationWarning] * 2
        assert [w.filename for w in caught] == [__file__] * 2  # they point at the caller
        opened, first = (str(w.message) for w in caught)
        assert "opened without calibration" in opened and f"number {frames[0].number})" in first
        for text in (opened, first):
            assert "no calibration set is loaded" in text and str(cam.library_path).rsplit("/", 1)[0] in text
        assert [r.getMessage() for r in caplog.records if r.name == "ircam"] == [opened, first]

    def test_a_calibration_required_and_missing_raises_at_open_and_leaves_the_device_closed(self, bare_library):
        cam = ircam.Camera(address="127.0.0.2", library=bare_library, require_calibration=True)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with pytest.raises(ircam.CalibrationMissing, match="no calibration set is loaded"):
                cam.open()
        assert not cam.is_open and not cam.stream_statistics().session_open
        cam.require_calibration = False
        with pytest.warns(ircam.CalibrationWarning):
            cam.open()  # the device was left free
        cam.close()

    def test_a_loaded_calibration_opens_and_reads_without_a_warning(self, library, start_simulator):
        start_simulator()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with ircam.Camera(address="127.0.0.2", library=library, require_calibration=True) as cam:
                cam.frames(2)
        assert cam.calibration_status().source == "file"

    def test_a_library_that_cannot_tell_opens_unless_the_calibration_is_required(self, library, monkeypatch):
        cam = ircam.Camera(address="127.0.0.2", library=library, require_calibration=True)
        monkeypatch.setattr(cam._native, "has_calibration_status", False)
        with pytest.raises(ircam.CalibrationMissing, match="cannot be confirmed"):
            cam.open()
        assert not cam.is_open
        cam.require_calibration = False
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with cam:
                assert cam.is_open
