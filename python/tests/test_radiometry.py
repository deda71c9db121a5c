"""Object parameters, one-call conversions and recordings of the Camera, against the simulator.

The recordings are read back three ways: ircam.Recording, h5py alone, and
the C++ reader (IRCAM_RECORDING_READER, the built tests/record/recording_read).
"""

import dataclasses
import math
import os
import re
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest

import ircam
from ircam import _native, _recorder

h5py = pytest.importorskip("h5py")

LEVELS = np.arange(65536, dtype=np.uint16)
CUP = (440, 372)  # row, column of the simulator's cup in the picture
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def bits(a):
    return np.asarray(a, np.float32).view(np.uint32)


def drain(cam):
    """The frames in the camera's queue now, by the library's frame number."""
    frames = {}
    while cam.queued:
        frame = cam.next_frame(1.0)
        frames[frame.frame_number] = frame
    return frames


def cup_mean(celsius):
    row, column = CUP
    return float(np.mean(celsius[row - 5:row + 6, column - 5:column + 6]))


@pytest.fixture
def streaming(library, start_simulator):
    """An open Camera with room for every frame of a short recording in its queue, the simulator streaming."""
    start_simulator()
    cam = ircam.Camera(address="127.0.0.2", library=library, timeout=3.0, queue_size=128)
    yield cam.open()
    cam.close()


# ---- object parameters ---------------------------------------------------------

BAD = [
    {"emissivity": 0.0}, {"emissivity": 1.5}, {"emissivity": float("nan")}, {"atmosphere_transmission": 0.001},
    {"atmosphere_transmission": 1.01}, {"reflected_temperature": -300.0}, {"atmosphere_temperature": 5000.0},
    {"reflected_temperature": float("inf")},
]


def test_object_parameters_are_the_librarys_and_bad_ones_are_refused_unchanged(camera):
    assert camera.object_parameters == ircam.ObjectParameters()  # closed: the defaults
    with pytest.raises(ircam.IrcamError, match="not open"):
        camera.object_parameters = ircam.ObjectParameters(emissivity=0.5)
    camera.open()
    assert camera.object_parameters == ircam.ObjectParameters(1.0, 24.0, 24.0, 1.0)
    black = camera.temperature_map(LEVELS)

    camera.object_parameters = ircam.ObjectParameters(0.3, 20.0, 10.0, 0.9)
    kept = camera.object_parameters
    assert kept == ircam.ObjectParameters(*(float(np.float32(v)) for v in (0.3, 20.0, 10.0, 0.9)))
    assert camera.set_object_parameters(reflected_temperature=22.0) == dataclasses.replace(kept,
                                                                                       reflected_temperature=22.0)
    kept = camera.object_parameters
    plate = camera.temperature_map(LEVELS)
    assert not np.array_equal(bits(plate), bits(black))

    range_text = camera._native.result_text(_native.E_RANGE)
    for fields in BAD:
        with pytest.raises(ircam.IrcamError, match=re.escape(range_text)) as refused:
            camera.set_object_parameters(**fields)
        assert refused.value.function == "IrcamSetObjectParameters" and refused.value.result == _native.E_RANGE
        assert camera.object_parameters == kept, fields
        one_call = {"emissivity": "emissivity", "reflected_temperature": "reflected",
                    "atmosphere_temperature": "atmosphere", "atmosphere_transmission": "transmission"}
        (name, value), = fields.items()
        with pytest.raises(ircam.IrcamError, match=re.escape(range_text)):
            camera.temperature_map(LEVELS, **{one_call[name]: value})
        assert camera.object_parameters == kept, fields
    np.testing.assert_array_equal(bits(camera.temperature_map(LEVELS)), bits(plate))
    with pytest.raises(TypeError):
        camera.object_parameters = (0.5, 24.0, 24.0, 1.0)

    # Kept over a close and given to the library again at the next open.
    camera.close()
    assert camera.object_parameters == kept
    camera.open()
    assert camera.object_parameters == kept
    np.testing.assert_array_equal(bits(camera.temperature_map(LEVELS)), bits(plate))
    camera.object_parameters = ircam.ObjectParameters()
    np.testing.assert_array_equal(bits(camera.temperature_map(LEVELS)), bits(black))


def test_one_call_parameters_read_the_metal_cup_and_leave_the_cameras_own(camera, start_simulator):
    start_simulator("--cup", "80", "--cup-emissivity", "0.3", "--reflected", "24", "--drift", "0",
                    "--noise", "0")
    with camera:
        frame = camera.next_frame()
        black = camera.temperature_map(frame)
        plate = camera.temperature_map(frame, emissivity=0.3, reflected=24.0)
        assert cup_mean(black) < 50.0
        assert abs(cup_mean(plate) - 80.0) < 0.2, cup_mean(plate)
        assert abs(cup_mean(camera.temperature_map(frame, emissivity=0.3, reflected=0.0)) - 80.0) > 5.0
        # The camera's own parameters are back: the black-body map bit for bit.
        assert camera.object_parameters == ircam.ObjectParameters()
        np.testing.assert_array_equal(bits(camera.temperature_map(frame)), bits(black))
        # One call equals the same parameters set on the camera, and temperature() agrees.
        gray = int(frame[CUP])
        one = camera.temperature(gray, emissivity=0.3, reflected=24.0)
        camera.set_object_parameters(emissivity=0.3, reflected_temperature=24.0)
        np.testing.assert_array_equal(bits(camera.temperature_map(frame)), bits(plate))
        assert camera.temperature(gray) == one == float(plate[CUP])
        # One-call fields replace only themselves: the camera's emissivity stays for the others.
        np.testing.assert_array_equal(bits(camera.temperature_map(frame, reflected=24.0)), bits(plate))


# ---- recordings -----------------------------------------------------------------------

def read_with_cpp(path, out):
    tool = os.environ.get("IRCAM_RECORDING_READER")
    if not tool or not os.path.exists(tool):
        pytest.skip("IRCAM_RECORDING_READER does not name the built recording_read; run through ctest")
    done = subprocess.run([tool, str(path), str(out)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    values = dict(line.split(" ", 1) for line in lines if not line.startswith(("frame ", "table ", "conditions ")))
    frames = [tuple(int(v) for v in line.split()[1:]) for line in lines if line.startswith("frame ")]
    return values, frames


def test_a_recording_gives_back_the_frames_delivered_and_the_cameras_temperatures(streaming, tmp_path):
    cam = streaming
    cam.discard_frames()
    path = tmp_path / "run.h5"
    result = cam.record(path, frames=8)
    delivered = drain(cam)
    assert cam.queue_dropped == 0, "the test's queue overflowed: it cannot tell the frames delivered"
    assert result.path == str(path) and result.frames_written + result.frames_lost == 8
    assert result.frames_written >= 1 and result.tables == 1 and not result.failed
    assert result.end_reason == "stopped"
    table = cam.temperature_map(LEVELS)
    per_level = np.array([cam.temperature(g) for g in range(65536)], np.float32)
    np.testing.assert_array_equal(table, per_level)  # the library's map is its IrcamGetTemperature (NaN too)

    with ircam.Recording(path) as rec:
        n = len(rec)
        assert n == result.frames_written and rec.frames_lost == result.frames_lost and rec.tables == 1
        assert rec.end_reason == "stopped" and rec.format_version == 1
        assert np.all(np.diff(rec.frame_numbers.astype(np.int64)) > 0)
        for i in range(n):
            frame = delivered[int(rec.frame_numbers[i])]
            np.testing.assert_array_equal(rec.frame(i), frame)
            assert int(rec.timestamps_ns[i]) == frame.timestamp_ns
            np.testing.assert_array_equal(bits(rec.temperatures(i)), bits(cam.temperature_map(frame)))
        np.testing.assert_array_equal(bits(rec.table(0)), bits(table))
        m = rec.metadata
        block = cam.camera_parameters().raw
        assert m["camera_address"] == "127.0.0.2" and m["camera_number"] == cam.camera_number()
        assert m["calibration_kind"] == "file" and m["calibration_ambient"] == 24.0
        assert m["calibration_files"] == ",".join(f.name for f in cam.calibration_status().files)
        assert m["parameter_block"] == block and m["room_gray"] == cam.room_gray
        assert m["room_temperature"] == 24.0 and m["emissivity"] == 1.0
        assert m["library_version"] == cam._native.IrcamLibraryVersion().decode()
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", m["start_time_utc"])
        conditions = rec.table_conditions
        assert bytes(conditions["parameter_block"][0]) == block and conditions["room_gray"][0] == cam.room_gray

    # h5py alone, as docs/recording.md shows it.
    with h5py.File(path, "r") as f:
        for i in range(n):
            celsius = f["temperature_lut"][f["lut_index"][i]][f["frames"][i]]
            np.testing.assert_array_equal(bits(celsius), bits(cam.temperature_map(f["frames"][i])))
        assert f["frames"].chunks == (1, 640, 512) and f["frames"].compression_opts == 1

    # The C++ reader: the same frames, temperatures, numbers, times and metadata.
    values, frames = read_with_cpp(path, tmp_path)
    assert int(values["frames"]) == n and values["tables"] == "1" and values["end_reason"] == "stopped"
    assert int(values["frames_lost"]) == result.frames_lost
    assert values["camera_number"] == cam.camera_number() and values["calibration_kind"] == "file"
    with ircam.Recording(path) as rec:
        assert frames == [(int(a), int(b), int(c)) for a, b, c in zip(rec.frame_numbers, rec.timestamps_ns,
                                                                      rec.lut_index)]
        cpp_frames = np.fromfile(tmp_path / "frames.u16", np.uint16).reshape(n, 640, 512)
        np.testing.assert_array_equal(cpp_frames, rec.frames())
        cpp_celsius = np.fromfile(tmp_path / "temperatures.f32", np.float32).reshape(n, 640, 512)
        for i in range(n):
            np.testing.assert_array_equal(bits(cpp_celsius[i]), bits(rec.temperatures(i)))


def test_h5dump_shows_the_documented_layout(streaming, tmp_path):
    if shutil.which("h5dump") is None:
        pytest.skip("h5dump is missing (Debian: hdf5-tools)")
    path = tmp_path / "layout.h5"
    assert streaming.record(path, frames=3).frames_written == 3
    header = subprocess.run(["h5dump", "-H", "-p", str(path)], capture_output=True, text=True, timeout=60,
                            check=True).stdout
    with open(os.path.join(REPO, "docs", "recording.md"), encoding="utf-8") as doc:
        documented = doc.read().split("```h5dump\n", 1)[1].split("```", 1)[0]
    # Every documented line, trimmed, in the real dump in the same order.
    at, lines = 0, 0
    for line in documented.splitlines():
        line = line.strip()
        if not line or "..." in line:
            continue
        found = header.find(line, at)
        assert found >= 0, f"documented line not in h5dump's output: {line}\n{header}"
        at, lines = found + len(line), lines + 1
    assert lines > 20


def _set_emissivity(cam):
    cam.set_object_parameters(emissivity=0.5)
    return "emissivity", np.float32(0.5)


def _set_room_temperature(cam):
    cam.set_room(30.0)
    return "room_temperature", np.float32(30.0)


def _set_room_gray(cam):
    cam.set_room(cam.room_temperature, 9000)
    return "room_gray", 9000


def _select_same_block(cam):
    cam.select_ambient(30.0)  # another file of the simulator, with the same parameter block
    return None, None


@pytest.mark.parametrize("change", [_set_emissivity, _set_room_temperature, _set_room_gray, _select_same_block])
def test_a_change_of_conditions_mid_recording_adds_a_table_row(streaming, tmp_path, change):
    cam = streaming
    path = tmp_path / "change.h5"
    with cam.start_recording(path) as recording:
        assert recording.wait_frames(3, 10.0)
        before = recording.frames_offered
        field, value = change(cam)
        after = recording.frames_offered
        assert recording.wait_frames(after + 3, 10.0)
        result = recording.stop()
        offered = recording.frames_offered
    table = cam.temperature_map(LEVELS)  # under the new conditions
    with ircam.Recording(path) as rec:
        index = rec.lut_index.tolist()
        if field is None:
            assert rec.tables == 1 and set(index) == {0}
            return
        assert rec.tables == 2 == result.tables
        assert index == sorted(index) and index[0] == 0 and index[-1] == 1
        assert index.count(0) >= before - result.frames_lost
        assert index.count(1) >= offered - after - result.frames_lost
        conditions = rec.table_conditions
        assert conditions[field][1] == value and conditions[field][0] != value
        np.testing.assert_array_equal(bits(rec.table(1)), bits(table))
        assert not np.array_equal(bits(rec.table(0)), bits(table))
        assert rec.metadata[field] != value  # the attributes are those at the start


def test_one_call_parameters_never_reach_a_recording(streaming, tmp_path):
    cam = streaming
    frame = cam.next_frame()
    path = tmp_path / "one_call.h5"
    with cam.start_recording(path) as recording:
        start = recording.frames_offered
        for _ in range(2000):  # until the recording saw frames while the calls ran
            cam.temperature_map(frame, emissivity=0.3, reflected=10.0)
            if recording.frames_offered >= start + 5:
                break
        assert recording.frames_offered >= start + 5
    with ircam.Recording(path) as rec:
        assert rec.tables == 1 and rec.table_conditions["emissivity"].tolist() == [1.0]
        np.testing.assert_array_equal(bits(rec.table(0)), bits(cam.temperature_map(LEVELS)))


def test_frames_the_writer_could_not_take_are_dropped_and_counted(streaming, tmp_path, monkeypatch):
    monkeypatch.setattr(_recorder._Writer, "hold_for_test", True)  # a disk that does not keep up
    path = tmp_path / "slow.h5"
    result = streaming.record(path, frames=6, queue_frames=2)
    assert (result.frames_written, result.frames_lost) == (2, 4)
    with ircam.Recording(path) as rec:
        assert len(rec) == 2 and rec.frames_lost == 4 and rec.end_reason == "stopped"


def test_a_failed_write_ends_the_recording_with_a_valid_file_of_the_frames_before(streaming, tmp_path,
                                                                                    monkeypatch):
    monkeypatch.setattr(_recorder._Writer, "hold_for_test", True)  # all six queued before the first write
    monkeypatch.setattr(_recorder._Writer, "fail_at_frame_for_test", 2)
    path = tmp_path / "full.h5"
    with pytest.raises(ircam.RecordingError, match="failed after 2 frames") as failed:
        streaming.record(path, frames=6, queue_frames=8)
    result = failed.value.result
    assert result.failed and (result.frames_written, result.frames_lost) == (2, 4)
    with ircam.Recording(path) as rec:
        assert len(rec) == 2 and rec.frames_lost == 4 and "No space left on device" in rec.end_reason
        assert len(rec.frame_numbers) == len(rec.lut_index) == 2


def test_a_flush_that_fails_while_no_frame_comes_ends_the_recording(tmp_path, monkeypatch):
    # One frame, then none: its row is flushed when the wait for the next
    # frame ends, and that flush fails as a full disk would. The recording
    # must end failed with the frame written, not hang its writer thread.
    monkeypatch.setattr(_recorder, "_FLUSH_INTERVAL", 0.5)
    conditions = _recorder.Conditions(bytes(116), 24.0, 8244, 1.0, 24.0, 24.0, 1.0)
    writer = _recorder._Writer(tmp_path / "flush.h5", {}, conditions, np.zeros(65536, np.float32), deflate_level=0)

    def full_disk():
        raise OSError(28, "No space left on device")

    writer._sync = full_disk
    frame = np.zeros((640, 512), np.uint16)
    assert writer.add_frame(frame.ctypes.data, 2, 40_000_000)
    writer._thread.join(30)
    assert not writer._thread.is_alive(), "the writer thread hung on its failed flush"
    result = writer.finish()
    assert result.failed and result.frames_written == 1 and "No space left on device" in result.end_reason


def test_recordings_refuse_what_they_cannot_do_and_end_with_the_camera(camera, start_simulator, tmp_path):
    with pytest.raises(ircam.IrcamError, match="not open"):
        camera.record(tmp_path / "closed.h5", frames=1)
    camera.timeout = 0.5
    camera.open()
    with pytest.raises(ValueError, match="frames= or seconds="):
        camera.record(tmp_path / "endless.h5")
    for bad in ({"frames": 0}, {"seconds": -1.0}, {"seconds": float("nan")}, {"frames": 1, "deflate_level": 10},
                {"frames": 1, "queue_frames": 0}):
        with pytest.raises(ValueError):
            camera.record(tmp_path / "bad.h5", **bad)
    with pytest.raises(ircam.RecordingError, match="cannot create"):
        camera.record(tmp_path / "no" / "such" / "folder.h5", frames=1)
    # No camera streaming: FrameTimeout, with a valid empty recording.
    with pytest.raises(ircam.FrameTimeout, match="the recording ended with 0 frames") as silent:
        camera.record(tmp_path / "silent.h5", frames=5)
    assert silent.value.recording.frames_written == 0
    with ircam.Recording(tmp_path / "silent.h5") as rec:
        assert len(rec) == 0 and rec.tables == 1 and rec.end_reason == "stopped"

    camera.close()
    start_simulator()
    camera.timeout = 3.0
    camera.open()
    recording = camera.start_recording(tmp_path / "until_close.h5")
    with pytest.raises(ircam.IrcamError, match="already recording"):
        camera.record(tmp_path / "second.h5", frames=1)
    assert recording.wait_frames(2, 10.0)
    camera.close()  # ends the recording and closes its file
    assert recording.status().end_reason == "stopped"
    with ircam.Recording(tmp_path / "until_close.h5") as rec:
        assert len(rec) + rec.frames_lost >= 2 and rec.end_reason == "stopped"

    camera.open()
    result = camera.record(tmp_path / "timed.h5", seconds=0.3)
    assert result.frames_written >= 1 and result.end_reason == "stopped"
    assert math.isclose(ircam.Recording(tmp_path / "timed.h5").metadata["room_temperature"], 24.0)


# The writer on a small tmpfs of its own (a user and mount namespace, where
# the system allows one): twelve frames that cannot all fit.
_FULL_DISK_CHILD = r"""
import sys
import numpy as np
from ircam import _recorder
path = sys.argv[1]
conditions = _recorder.Conditions(bytes(116), 24.0, 8244, 1.0, 24.0, 24.0, 1.0)
_recorder._Writer.hold_for_test = True  # all twelve queued before the first write
writer = _recorder._Writer(path, {}, conditions, np.zeros(65536, np.float32), queue_frames=12, deflate_level=0)
for k in range(12):
    frame = np.full((640, 512), k, np.uint16)
    assert writer.add_frame(frame.ctypes.data, k, 1000 + k)
result = writer.finish()
print(result.frames_written, result.frames_lost, int(result.failed))
print(result.end_reason)
"""


def test_a_full_disk_ends_the_recording_with_a_valid_file_of_the_frames_written(tmp_path):
    if shutil.which("unshare") is None or subprocess.run(["unshare", "-rm", "true"]).returncode != 0:
        pytest.skip("no user and mount namespace here for a small tmpfs")
    small = tmp_path / "small"
    small.mkdir()
    path = small / "full.h5"
    script = tmp_path / "child.py"
    script.write_text(_FULL_DISK_CHILD)
    done = subprocess.run(
        ["unshare", "-rm", "sh", "-c", 'mount -t tmpfs -o size=4m none "$1" && "$2" "$3" "$4" && cp "$4" "$5"',
         "sh", str(small), sys.executable, str(script), str(path), str(tmp_path / "copy.h5")],
        capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    counts, reason = done.stdout.splitlines()[:2]
    written, lost, failed = (int(v) for v in counts.split())
    assert failed == 1 and written >= 1 and written + lost == 12
    assert reason.startswith(f"recording ended: writing {path} failed after {written} frames (No space left on device")
    with ircam.Recording(tmp_path / "copy.h5") as rec:
        assert len(rec) == written and rec.frames_lost == lost and rec.end_reason == reason
        assert rec.timestamps_ns.tolist() == [1000 + k for k in range(written)]
        for k in range(written):
            assert np.all(rec.frame(k) == k)


# The writer fed frame k (every pixel k), 25 a second as a camera delivers
# them, until the process is killed.
_KILLED_CHILD = r"""
import sys
import time
import numpy as np
from ircam import _recorder
conditions = _recorder.Conditions(bytes(116), 24.0, 8244, 1.0, 24.0, 24.0, 1.0)
writer = _recorder._Writer(sys.argv[1], {}, conditions, np.zeros(65536, np.float32))
start = time.monotonic()
for k in range(1000000):
    frame = np.full((640, 512), k, np.uint16)
    writer.add_frame(frame.ctypes.data, k, 1000 + k)
    time.sleep(max(0.0, start + 0.04 * (k + 1) - time.monotonic()))
"""


def test_a_recording_whose_writer_is_killed_keeps_its_frames_for_both_readers(tmp_path, kill_once_written):
    path = tmp_path / "killed.h5"
    script = tmp_path / "child.py"
    script.write_text(_KILLED_CHILD)
    child = subprocess.Popen([sys.executable, str(script), str(path)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)

    # More than a second of frames.
    seen, err = kill_once_written(child, path, 40)
    assert child.returncode == -signal.SIGKILL, err
    assert seen >= 40, f"the file showed {seen} frames before the kill"
    with ircam.Recording(path) as rec:
        assert rec.end_reason == "recording" and len(rec) >= seen
        for i in range(len(rec)):
            k = int(rec.frame_numbers[i])
            assert rec.timestamps_ns[i] == 1000 + k and np.all(rec.frame(i) == k)
    values, frames = read_with_cpp(path, tmp_path)
    assert values["end_reason"] == "recording" and len(frames) >= seen
    cpp = np.fromfile(tmp_path / "frames.u16", np.uint16).reshape(-1, 640, 512)
    for (number, _, _), frame in zip(frames, cpp):
        assert np.all(frame == number)
