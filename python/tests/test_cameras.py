"""Several cameras open at once in one process, from ircam-sim --cameras 2 (127.0.0.2 and 127.0.0.3).

The simulator's second camera has a camera number of its own (SIM000002),
a sensor pattern of its own and a cup 8 degrees warmer; its calibration is
in a folder of its own (camera2 of --write-calibration).
"""

import logging
import subprocess
import time

import numpy as np
import pytest

import ircam

from test_camera import CUP, WALL, patch

NOT_A_FOLDER = "\u6807\u5b9a\u6587\u4ef6\u5939\u4e0d\u5b58\u5728"  # "the calibration folder does not exist"


@pytest.fixture(scope="module")
def folders(camera_dir):
    """camera1 and camera2 of ircam-sim --cameras 2 --write-calibration."""
    from conftest import _tool
    subprocess.run([_tool("IRCAM_SIM"), "--cameras", "2", "--write-calibration", str(camera_dir / "cameras"),
                    "--quiet"], check=True, timeout=30)
    return [camera_dir / "cameras" / f"camera{k}" for k in (1, 2)]


@pytest.fixture
def two(library, folders):
    """The simulator's two cameras, each with its own folder, not yet open."""
    cams = [ircam.Camera(address=f"127.0.0.{2 + k}", library=library, calibration_folder=folders[k], timeout=3.0)
            for k in range(2)]
    yield cams
    for cam in cams:
        cam.close()


def wait_for(condition, seconds=10):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.02)
    return condition()


def test_each_open_camera_gets_its_own_frames_with_its_own_calibration(two, start_simulator):
    start_simulator("--cameras", "2")
    for cam in two:
        cam.open()
    statuses = [cam.calibration_status() for cam in two]
    assert [s.camera_number for s in statuses] == ["SIM000001", "SIM000002"]
    assert [cam.camera_number() for cam in two] == ["SIM000001", "SIM000002"]
    assert all(s.source == "file" and [f.name for f in s.files] == ["kivset240.kiv"] for s in statuses)

    frames = [cam.frames(4) for cam in two]
    for cam, taken, cup in zip(two, frames, (60.0, 68.0)):
        t = cam.temperature_map(taken[-1])
        # Each camera's own scene, corrected by its own sensor's tables (another's would leave stripes).
        assert patch(t, CUP) == pytest.approx(cup, abs=1.0), cam.address
        assert patch(t, WALL) == pytest.approx(24.0, abs=1.0), cam.address
        assert float(np.std(t[90:110, 430:450])) < 0.2, cam.address
        # The library's numbers and times of one camera's frames grow.
        numbers = [f.frame_number for f in taken]
        stamps = [f.timestamp_ns for f in taken]
        assert numbers == sorted(set(numbers)) and numbers[0] > 0, numbers
        assert stamps == sorted(set(stamps)), stamps
        assert all(f.timestamp_ns <= f.monotonic_ns for f in taken)
        stats = cam.stream_statistics()
        # Each camera's own counters: none of the other camera's datagrams among them.
        assert stats.ignored_foreign_source == 0 and stats.frames_delivered >= 4

    # Closing one leaves the other streaming.
    first, second = two
    first.close()
    closed, taken = first.stream_statistics(), first.frames_received
    assert not closed.session_open and taken >= closed.frames_delivered
    received, last = second.frames_received, frames[1][-1].frame_number
    assert wait_for(lambda: second.frames_received >= received + 6)
    second.discard_frames()
    later = second.next_frame()
    assert later.frame_number > last
    assert second.stream_statistics().session_open
    assert first.stream_statistics() == closed
    assert first.frames_received == taken  # nothing more after its close


def test_messages_go_to_the_camera_they_are_about(two, start_simulator):
    start_simulator("--cameras", "2", "--uniform")
    asked = []
    with two[0] as first, two[1] as second:
        second.frames(2)
        second.lens_cap_calibration(cover=lambda: asked.append(second.address), timeout=10)
        assert second.lens_cap_done and not first.lens_cap_done
        first.next_frame()
    assert asked == ["127.0.0.3"]
    assert [m.text for m in second.messages] == ["请盖上摄像头镜头盖后, 按确定", "校验完成"]
    assert [m.english for m in second.messages] == ["Cover the lens, then press OK.", "Calibration finished."]
    assert list(first.messages) == []


def test_each_camera_hears_its_own_messages_whoever_has_the_process_wide_handler(two, tmp_path,
                                                                                start_simulator):
    # Other code of the process takes the library's process-wide message handler.
    native = two[0]._native
    foreign = []
    handler = ircam._native.IrcamMessageCallback(lambda camera, text, caption, style, context: foreign.append(text))
    native.IrcamSetMessageHandler(handler, None)
    try:
        # The messages of the opens, on the opening threads.
        heard = {k: [] for k in ("a", "b")}
        lost = [ircam.Camera(address=f"127.0.0.{4 + i}", library=two[0].library_path,
                             calibration_folder=tmp_path / f"none-{k}", on_message=heard[k].append)
                for i, k in enumerate(heard)]
        for cam in lost:
            with pytest.warns(ircam.CalibrationWarning):
                cam.open()
        for cam in lost:
            cam.close()
        assert {k: [m.text for m in v] for k, v in heard.items()} == {"a": [NOT_A_FOLDER], "b": [NOT_A_FOLDER]}

        # Those of a lens-cap calibration, on the delivery thread of one of two open cameras.
        start_simulator("--cameras", "2", "--uniform")
        with two[0] as first, two[1] as second:
            second.frames(2)
            second.lens_cap_calibration(timeout=10)
            first.next_frame()
        assert [m.english for m in second.messages] == ["Cover the lens, then press OK.", "Calibration finished."]
        assert list(first.messages) == [] and foreign == []
    finally:
        native.IrcamSetMessageHandler(native.message_callback, None)


def test_a_message_without_a_handler_is_logged_with_its_english(library, tmp_path, caplog):
    cam = ircam.Camera(address="127.0.0.4", library=library, calibration_folder=tmp_path / "no-such-folder")
    with caplog.at_level(logging.WARNING, logger="ircam"), pytest.warns(ircam.CalibrationWarning):
        cam.open()
    cam.close()
    logged = [r.getMessage() for r in caplog.records if r.name == "ircam"]
    assert f"library message: 提示: {NOT_A_FOLDER} (Notice: The calibration folder does not exist.)" in logged


def test_a_folder_that_does_not_exist_opens_a_camera_without_calibration_and_says_why(library, tmp_path):
    gone = tmp_path / "no-such-folder"
    heard = []
    cam = ircam.Camera(address="127.0.0.4", library=library, calibration_folder=gone, on_message=heard.append)
    with pytest.warns(ircam.CalibrationWarning, match=f"calibration folder {gone} does not exist"):
        cam.open()
    try:
        assert cam.calibration_status().source == "none"
        assert [m.text for m in heard] == [NOT_A_FOLDER]  # the library's message, during the open, to this camera
        # With its English from the library's table of its messages.
        assert [(m.english_caption, m.english) for m in heard] == [("Notice", "The calibration folder does not exist.")]
    finally:
        cam.close()
    strict = ircam.Camera(address="127.0.0.4", library=library, calibration_folder=gone, require_calibration=True,
                          on_message=heard.append)
    with pytest.raises(ircam.CalibrationMissing, match="does not exist"):
        strict.open()
    assert not strict.is_open
