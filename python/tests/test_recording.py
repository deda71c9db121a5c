"""ircam.Recording against files of the C++ writer (tests/record/recording_fixture)."""

import os
import shutil
import signal
import subprocess
import time

import numpy as np
import pytest

h5py = pytest.importorskip("h5py")

import ircam


def _fixture(tmp_path, frames, fail_at=None):
    tool = os.environ.get("IRCAM_RECORDING_FIXTURE")
    if not tool or not os.path.exists(tool):
        pytest.skip("IRCAM_RECORDING_FIXTURE does not name the built recording_fixture; run through ctest")
    path = tmp_path / "run.h5"
    command = [tool, str(path), str(frames)] + ([str(fail_at)] if fail_at is not None else [])
    subprocess.run(command, check=True, timeout=60, capture_output=True)
    return path


def _expected_frame(k):
    return ((np.arange(640 * 512, dtype=np.int64) + 7919 * k) & 0xFFFF).astype(np.uint16).reshape(640, 512)


def test_frames_temperatures_timestamps_and_metadata_come_back(tmp_path):
    with ircam.Recording(_fixture(tmp_path, 6)) as rec:
        assert len(rec) == 6 and rec.tables == 2
        assert rec.lut_index.tolist() == [0, 0, 0, 1, 1, 1]
        assert rec.frame_numbers.tolist() == [1000 + 2 * k for k in range(6)]
        assert rec.timestamps_ns.tolist() == [5_000_000_000 + 40_000_000 * k for k in range(6)]
        for k in range(6):
            frame = rec.frame(k)
            assert frame.dtype == np.uint16 and frame.shape == (640, 512)
            np.testing.assert_array_equal(frame, _expected_frame(k))
            celsius = rec.temperatures(k)
            assert celsius.dtype == np.float32
            row = 0 if k < 3 else 1
            expected = _expected_frame(k).astype(np.float32) / np.float32(100) + np.float32(row)
            np.testing.assert_array_equal(celsius, expected)
        assert rec.frames(1, 3).shape == (2, 640, 512)
        with pytest.raises(IndexError):
            rec.frame(6)
        m = rec.metadata
        assert m["camera_number"] == "SIM000001" and m["camera_address"] == "127.0.0.2"
        assert m["calibration_files"] == "kivset240.kiv" and m["calibration_ambient"] == 24.0
        assert m["room_gray"] == 8244 and m["emissivity"] == 1.0
        assert m["parameter_block"] == bytes(range(116))
        assert m["start_time_utc"].endswith("Z") and m["start_time_utc"][10] == "T"
        assert rec.frames_lost == 0 and rec.end_reason == "stopped"
        assert rec.table_conditions["emissivity"].tolist() == [1.0, 0.5]


def test_a_failed_write_leaves_a_readable_file_of_the_frames_before(tmp_path):
    with ircam.Recording(_fixture(tmp_path, 6, fail_at=2)) as rec:
        assert len(rec) == 2
        np.testing.assert_array_equal(rec.frame(1), _expected_frame(1))
        assert "failed after 2 frames" in rec.end_reason
        assert rec.frames_lost == 4  # the failed frame and the three queued behind it


def test_files_that_are_not_recordings_are_refused_by_name(tmp_path):
    with pytest.raises(ircam.RecordingError, match="No such file"):
        ircam.Recording(tmp_path / "missing.h5")
    text = tmp_path / "text.h5"
    text.write_text("not HDF5\n")
    with pytest.raises(ircam.RecordingError, match="not an HDF5 file"):
        ircam.Recording(text)
    foreign = tmp_path / "foreign.h5"
    with h5py.File(foreign, "w") as f:
        f["frames"] = np.zeros((1, 640, 512), np.uint16)
    with pytest.raises(ircam.RecordingError, match="not an ircam recording"):
        ircam.Recording(foreign)
    newer = tmp_path / "newer.h5"
    shutil.copy(_fixture(tmp_path, 2), newer)
    with h5py.File(newer, "r+") as f:
        f.attrs["format_version"] = np.int32(2)
    with pytest.raises(ircam.RecordingError, match="version 2 is newer"):
        ircam.Recording(newer)
    cut = tmp_path / "cut.h5"
    shutil.copy(_fixture(tmp_path, 4), cut)
    with open(cut, "r+b") as f:
        f.truncate(os.path.getsize(cut) // 2)
    with pytest.raises(ircam.RecordingError, match="truncated or damaged"):
        ircam.Recording(cut)


def _frames_on_disk(path):
    """The frames /frames holds as a reader opening the file now finds them, while the writer still has
    it open (HDF5's lock, which keeps readers out then, left aside); -1 while it does not open."""
    try:
        with h5py.File(path, "r", locking=False) as f:
            return f["frames"].shape[0]
    except (OSError, KeyError):
        return -1


def test_a_recording_whose_writer_is_killed_keeps_its_frames(tmp_path):
    tool = os.environ.get("IRCAM_RECORDING_FIXTURE")
    if not tool or not os.path.exists(tool):
        pytest.skip("IRCAM_RECORDING_FIXTURE does not name the built recording_fixture; run through ctest")
    path = tmp_path / "killed.h5"
    writer = subprocess.Popen([tool, "--until-killed", str(path)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
    try:
        # More than a second of the writer's 25 frames a second, waited for by polling, bounded.
        seen, deadline = -1, time.monotonic() + 90
        while seen < 40 and writer.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
            seen = _frames_on_disk(path)
    finally:
        writer.kill()
        _, err = writer.communicate(timeout=30)
    assert writer.returncode == -signal.SIGKILL, err
    assert seen >= 40, f"the file showed {seen} frames before the kill"
    with ircam.Recording(path) as rec:
        assert rec.end_reason == "recording" and rec.frames_lost == 0
        assert len(rec) >= seen and rec.tables == 1
        for i in range(len(rec)):
            k = (int(rec.frame_numbers[i]) - 1000) // 2
            np.testing.assert_array_equal(rec.frame(i), _expected_frame(k))
        np.testing.assert_array_equal(rec.temperatures(len(rec) - 1),
                                      _expected_frame(k).astype(np.float32) / np.float32(100))
    with h5py.File(path, "r") as f:  # h5py alone opens it too
        assert f["frames"].shape[0] == len(f["lut_index"]) >= seen


@pytest.mark.parametrize("shortened, end_reason, frames", [
    ("frames", "recording", 2), ("frame_number", "recording", 2), ("timestamp_ns", "recording", 2),
    ("lut_index", "recording", 2), ("lut_index", "stopped", None), ("frames", "stopped", None),
])
def test_an_unfinished_file_gives_the_frames_all_its_datasets_hold(tmp_path, shortened, end_reason, frames):
    # A writer that died in the middle of a flush can leave the per-frame datasets of different lengths.
    path = _fixture(tmp_path, 3)
    with h5py.File(path, "r+") as f:
        f[shortened].resize(2, axis=0)
        f.attrs["end_reason"] = end_reason
    if frames is None:
        with pytest.raises(ircam.RecordingError, match="one value per frame"):
            ircam.Recording(path)
        return
    with ircam.Recording(path) as rec:
        assert len(rec) == frames and rec.end_reason == "recording"
        assert rec.frame_numbers.tolist() == [1000, 1002] and rec.lut_index.tolist() == [0, 1]
        np.testing.assert_array_equal(rec.frame(1), _expected_frame(1))
        assert rec.frames().shape == (2, 640, 512) and rec.frames(1, 10).shape == (1, 640, 512)
        with pytest.raises(IndexError):
            rec.frame(2)
