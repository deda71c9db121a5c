"""ircam.Recording against files of the C++ writer (tests/record/recording_fixture)."""

import os
import shutil
import signal
import subprocess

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


def _expected_statistics(k, r):
    """Region r's statistics over frame k as the fixture writes them."""
    return {"pixel_count": 1 + 440 * r, "no_temperature_count": k % 2, "minimum": 20 + k / 4 + r,
            "maximum": 30 + k / 4 + r, "mean": 25 + k / 4 + r, "standard_deviation": 0.5 * r,
            "minimum_x": k % 512, "minimum_y": r, "maximum_x": 511 - k % 512, "maximum_y": 639 - r}


def test_regions_rules_statistics_and_events_come_back(tmp_path):
    with ircam.Recording(_fixture(tmp_path, 10)) as rec:
        assert rec.measurement_version == 1
        assert [r["name"] for r in rec.regions] == ["spot", "box"]
        spot, box = rec.regions
        assert spot["shape"] == "point" and spot["points"].tolist() == [[256, 320]]
        assert spot["object_parameters"] is None
        assert box["shape"] == "rectangle" and box["points"].dtype == np.float32
        assert box["points"].tolist() == [[10, 20], [30, 40]]
        assert box["object_parameters"] == {"emissivity": float(np.float32(0.9)), "reflected_temperature": 21.5,
                                            "atmosphere_temperature": 24.0, "atmosphere_transmission": 1.0}
        assert rec.alarm_rules == [{
            "name": "hot", "kind": "level", "quantity": "maximum", "region": 0, "other_region": None,
            "condition": "above", "pre_alarm": 70.0, "alarm": 80.0, "hysteresis": 2.0, "delay": 5.0,
            "window": None}]
        assert rec.room_gray.dtype == np.uint16 and rec.room_gray.tolist() == [8000 + k for k in range(10)]
        statistics = rec.region_statistics()
        assert statistics.dtype == ircam.recording.STATISTICS_DTYPE and statistics.shape == (10, 2)
        for k in range(10):
            for r in range(2):
                row = statistics[k, r]
                assert {name: row[name].item() for name in row.dtype.names} == _expected_statistics(k, r)
        np.testing.assert_array_equal(rec.region_statistics(3, 5), statistics[3:5])
        states = rec.alarm_states()
        assert states.dtype == np.uint8 and states[:, 0].tolist() == [(k // 3) % 3 for k in range(10)]
        events = rec.alarm_events
        assert events.dtype == ircam.recording.EVENT_DTYPE
        assert events["frame_number"].tolist() == [1000 + 2 * k for k in (3, 6, 9)]
        assert events["timestamp_ns"].tolist() == [5_000_000_000 + 40_000_000 * k for k in (3, 6, 9)]
        assert events["state"].tolist() == [1, 2, 0] and events["previous_state"].tolist() == [0, 1, 2]
        assert events["value"].tolist() == [73.0, 76.0, 79.0]
        assert (events["rule"] == 0).all() and (events["kind"] == 0).all()
    # The units as attributes, for readers of other languages.
    with h5py.File(tmp_path / "run.h5", "r") as f:
        assert f["region_statistics"].attrs["maximum_units"] == "degrees Celsius"
        assert f["alarm_events"].attrs["timestamp_ns_units"] == "nanoseconds"
        assert f["alarm_rules"].attrs["delay_seconds_units"] == "seconds"


def test_a_recording_without_measurement_has_none(tmp_path):
    path = _fixture(tmp_path, 2)
    with h5py.File(path, "r+") as f:
        del f.attrs["measurement_version"]
    with ircam.Recording(path) as rec:
        assert rec.measurement_version == 0 and rec.regions == [] and rec.alarm_rules == []
        assert rec.room_gray is None and len(rec.alarm_events) == 0
        with pytest.raises(ircam.RecordingError, match="no region statistics"):
            rec.region_statistics()
    with h5py.File(path, "r+") as f:  # a newer measurement: left out, the frames read as before
        f.attrs.create("measurement_version", 2, dtype="<i4")
    with ircam.Recording(path) as rec:
        assert rec.measurement_version == 2 and rec.regions == [] and len(rec) == 2
        np.testing.assert_array_equal(rec.frame(1), _expected_frame(1))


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


# ---- Files that do not fit the layout ------------------------------------------
#
# A recording is a file users send each other: each case below changes one
# dataset or attribute of a file of the documented layout (written here with
# h5py, so no C++ tool is needed) and the reader must refuse it with a
# RecordingError that names what does not fit, never with another exception
# and never by allocating what the file claims.

FRAMES, ROWS = 3, 2
HUGE = 1 << 40


def _layout(path, byteorder="<", conditions=True, fixed_strings=False):
    """A recording of FRAMES frames and ROWS table rows in the documented layout."""
    with h5py.File(path, "w") as f:
        def per_frame(name, kind, values):
            f.create_dataset(name, data=np.asarray(values, f"{byteorder}{kind}"), maxshape=(None,), chunks=(1024,))

        frames = np.stack([_expected_frame(k) for k in range(FRAMES)]).astype(f"{byteorder}u2")
        f.create_dataset("frames", data=frames, maxshape=(None, 640, 512), chunks=(1, 640, 512),
                         shuffle=True, compression="gzip", compression_opts=1)
        per_frame("frame_number", "u8", [1000 + k for k in range(FRAMES)])
        per_frame("timestamp_ns", "u8", [40_000_000 * k for k in range(FRAMES)])
        per_frame("lut_index", "u4", [0, 1, 1])
        lut = (np.arange(65536, dtype=np.float32) / 100 + np.arange(ROWS, dtype=np.float32)[:, None])
        f.create_dataset("temperature_lut", data=lut.astype(f"{byteorder}f4"), maxshape=(None, 65536),
                         chunks=(1, 65536), shuffle=True, compression="gzip", compression_opts=4)
        if conditions:
            rows = np.zeros(ROWS, ircam.recording.CONDITIONS_DTYPE)
            rows["emissivity"] = [1.0, 0.5]
            rows["room_gray"] = 8244
            rows["parameter_block"] = np.arange(116, dtype=np.uint8)
            f.create_dataset("lut_conditions", data=rows, maxshape=(None,), chunks=(16,))
        text = (lambda s: np.bytes_(s.encode())) if fixed_strings else (lambda s: s)
        a = f.attrs
        a["format"] = text("ircam-recording")
        a.create("format_version", 1, dtype=f"{byteorder}i4")
        for name, value in (("start_time_utc", "2024-05-01T12:00:00.123Z"), ("camera_address", "127.0.0.2"),
                            ("camera_number", "SIM000001"), ("calibration_kind", "file"),
                            ("calibration_files", "kivset240.kiv"), ("library_version", "1.0"),
                            ("end_reason", "stopped")):
            a[name] = text(value)
        for name, value in (("calibration_ambient", 24.0), ("room_temperature", 22.5), ("emissivity", 1.0),
                            ("reflected_temperature", 20.0), ("atmosphere_temperature", 20.0),
                            ("atmosphere_transmission", 1.0)):
            a.create(name, value, dtype=f"{byteorder}f4")
        a.create("room_gray", 8244, dtype=f"{byteorder}u2")
        a.create("frames_lost", 5, dtype=f"{byteorder}u8")
        a.create("parameter_block", np.arange(116, dtype=np.uint8))
    return path


def _edit(change):
    """A case: change(f, folder) run on the file opened with h5py."""
    def edit(path, folder):
        with h5py.File(path, "a") as f:
            change(f, folder)
    return edit


def _replace(name, data=None, **create):
    """A case: dataset /name replaced by the given data or dataset arguments."""
    @_edit
    def change(f, folder):
        del f[name]
        f.create_dataset(name, data=data, **create)
    return change


def _attribute(name, value, dtype=None):
    @_edit
    def change(f, folder):
        del f.attrs[name]
        f.attrs.create(name, value, dtype=dtype)
    return change


def _grow(*names, to=HUGE):
    """A case: the datasets claim `to` rows, none of them stored."""
    @_edit
    def change(f, folder):
        for name in names:
            f[name].resize(to, axis=0)
    return change


@_edit
def _frames_group(f, folder):
    del f["frames"]
    f.create_group("frames").create_dataset("frames", data=np.zeros((1, 640, 512), np.uint16))


@_edit
def _frames_soft_link(f, folder):
    f.move("frames", "hidden")
    f["frames"] = h5py.SoftLink("/hidden")


@_edit
def _frames_external_link(f, folder):
    with h5py.File(folder / "other.h5", "w") as other:
        other["frames"] = f["frames"][()]
    del f["frames"]
    f["frames"] = h5py.ExternalLink(str(folder / "other.h5"), "/frames")


@_edit
def _frames_external_storage(f, folder):
    raw = folder / "raw.bin"
    raw.write_bytes(bytes(FRAMES * 640 * 512 * 2))
    del f["frames"]
    f.create_dataset("frames", (FRAMES, 640, 512), np.uint16, external=[(str(raw), 0, FRAMES * 640 * 512 * 2)])


@_edit
def _frames_unknown_filter(f, folder):
    del f["frames"]
    f.create_dataset("frames", (FRAMES, 640, 512), np.uint16, chunks=(1, 640, 512), compression=32767,
                     allow_unknown_filter=True)


@_edit
def _lut_index_of_arrays(f, folder):
    del f["lut_index"]
    h5py.h5d.create(f.id, b"lut_index", h5py.h5t.array_create(h5py.h5t.STD_U32LE, (2,)),
                    h5py.h5s.create_simple((FRAMES,)))


@_edit
def _conditions_with_a_long_block(f, folder):
    names = ircam.recording.CONDITIONS_DTYPE.names
    wide = np.dtype([(n, ("u1", (60000,)) if n == "parameter_block" else ("<u2" if n == "room_gray" else "<f4"))
                     for n in names])
    del f["lut_conditions"]
    f.create_dataset("lut_conditions", (ROWS,), wide)


def _string_size_claim(path, folder):
    """A case: a fixed-length string attribute whose type claims 1 GiB, its value 60000 bytes."""
    with h5py.File(path, "a") as f:
        f.attrs["camera_number"] = np.bytes_(b"x" * 60000)
    data = bytearray(path.read_bytes())
    # The string datatype message: version 1 and class 3, the class bits, then the size.
    at = data.index(b"\x13\x01\x00\x00" + (60000).to_bytes(4, "little"))
    data[at + 4:at + 8] = (1 << 30).to_bytes(4, "little")
    path.write_bytes(bytes(data))


CRAFTED = [
    # The root attributes: one value of the documented type each.
    ("format-array", _attribute("format", ["ircam-recording"] * 3, h5py.string_dtype()), "attribute format "),
    ("format-number", _attribute("format", 1), "attribute format "),
    ("version-array", _attribute("format_version", np.ones(4096, np.int32)), "attribute format_version "),
    ("version-float", _attribute("format_version", 1.0), "attribute format_version "),
    ("version-empty", _attribute("format_version", h5py.Empty("<i4")), "attribute format_version "),
    ("end-reason-array", _attribute("end_reason", ["stopped"] * 2, h5py.string_dtype()), "attribute end_reason "),
    ("block-60000", _attribute("parameter_block", np.zeros(60000, np.uint8)), "attribute parameter_block "),
    ("block-float", _attribute("parameter_block", np.zeros(116, np.float32)), "attribute parameter_block "),
    ("room-10000", _attribute("room_temperature", np.zeros(10000, np.float32)), "attribute room_temperature "),
    ("room-text", _attribute("room_temperature", "warm"), "attribute room_temperature "),
    ("room-gray-range", _attribute("room_gray", 70000, np.int32), "attribute room_gray is 70000"),
    ("frames-lost-negative", _attribute("frames_lost", -1, np.int64), "attribute frames_lost is -1"),
    ("camera-number-integer", _attribute("camera_number", 7), "attribute camera_number "),
    ("camera-number-size-claim", _string_size_claim, "attribute camera_number cannot be read"),
    # The datasets: hard links to data in this file, of the documented type and extent.
    ("frames-group", _frames_group, "/frames is not a dataset"),
    ("frames-soft-link", _frames_soft_link, "/frames is a link"),
    ("frames-external-link", _frames_external_link, "/frames is a link"),
    ("frames-external-storage", _frames_external_storage, "/frames keeps its data in other files"),
    ("frames-unknown-filter", _frames_unknown_filter, "/frames needs HDF5 filter 32767"),
    ("frames-float64", _replace("frames", np.zeros((FRAMES, 640, 512))), "/frames is float64"),
    ("frames-strings", _replace("frames", np.full((FRAMES, 640, 512), b"ab")), "/frames is |S2"),
    ("frames-int16", _replace("frames", np.zeros((FRAMES, 640, 512), np.int16)), "/frames is int16"),
    ("frames-empty", _replace("frames", h5py.Empty("<u2")), "/frames holds no values"),
    ("frames-turned", _replace("frames", np.zeros((FRAMES, 512, 640), np.uint16)), r"/frames is not \[n, 640, 512\]"),
    ("frames-chunk-40MiB", _replace("frames", shape=(FRAMES, 640, 512), dtype=np.uint16,
                                                  maxshape=(None, 640, 512), chunks=(64, 640, 512)),
     "/frames has chunks"),
    ("frames-2^40", _grow("frames", "frame_number", "timestamp_ns", "lut_index"), "/frames claims 1099511627776"),
    ("table-2^40", _grow("temperature_lut", "lut_conditions"), "/temperature_lut claims 1099511627776"),
    ("table-float64", _replace("temperature_lut", np.zeros((ROWS, 65536))), "/temperature_lut is float64"),
    ("table-short", _replace("temperature_lut", np.zeros((ROWS, 256), np.float32)), "/temperature_lut is not"),
    ("table-none", _replace("temperature_lut", shape=(0, 65536), dtype=np.float32), "/temperature_lut is not"),
    ("lut-index-negative", _replace("lut_index", np.array([0, -1, 0])), "/lut_index is int64"),
    ("lut-index-beyond", _replace("lut_index", np.array([0, 5, 1], np.uint32)), "/lut_index: frame 1 .* row 5"),
    ("lut-index-2d", _replace("lut_index", np.zeros((FRAMES, 2), np.uint32)), "/lut_index does not have one"),
    ("lut-index-array-type", _lut_index_of_arrays, r"/lut_index is \('<u4', \(2,\)\)"),
    ("timestamps-longer", _replace("timestamp_ns", np.zeros(FRAMES + 1, np.uint64)), "/timestamp_ns does not"),
    ("frame-number-float", _replace("frame_number", np.zeros(FRAMES)), "/frame_number is float64"),
    ("frame-number-missing", _edit(lambda f, folder: f.__delitem__("frame_number")), "no /frame_number dataset"),
    ("conditions-3d", _replace("lut_conditions", np.zeros((ROWS, 2, 2), ircam.recording.CONDITIONS_DTYPE)),
     "/lut_conditions does not have one row"),
    ("conditions-rows", _replace("lut_conditions", np.zeros(ROWS + 1, ircam.recording.CONDITIONS_DTYPE)),
     "/lut_conditions does not have one row"),
    ("conditions-plain", _replace("lut_conditions", np.zeros(ROWS, np.float32)), "/lut_conditions does not have the"),
    ("conditions-block-60000", _conditions_with_a_long_block, "/lut_conditions: the field parameter_block"),
]


@pytest.mark.parametrize("change, names", [case[1:] for case in CRAFTED], ids=[case[0] for case in CRAFTED])
def test_a_file_that_does_not_fit_the_layout_is_refused_naming_what(tmp_path, change, names):
    path = _layout(tmp_path / "crafted.h5")
    change(path, tmp_path)
    with pytest.raises(ircam.RecordingError, match=names) as refused:
        ircam.Recording(path)
    assert "damaged recording" in str(refused.value)


def _set_rule_of_event(f, folder):
    events = f["alarm_events"][()]
    events["rule"][0] = 5
    f["alarm_events"][...] = events


def _same_dtype(name, shape):
    """A case: /name replaced by zeros of its own type in another shape."""
    @_edit
    def change(f, folder):
        dtype = f[name].dtype
        del f[name]
        f.create_dataset(name, data=np.zeros(shape, dtype))
    return change


MEASUREMENT_CRAFTED = [
    ("version-0", _attribute("measurement_version", 0, np.int32), "measurement_version is 0"),
    ("version-text", _attribute("measurement_version", "1"), "attribute measurement_version is not an integer"),
    ("regions-65", _same_dtype("regions", 65), "/regions has 65 rows, more than 64"),
    ("region-of-no-points", _same_dtype("regions", 2), "/regions: region 0 has shape 0 of 0 points"),
    ("regions-plain", _replace("regions", np.zeros(2, np.int32)), "/regions does not have the field name"),
    ("rule-of-a-region-not-there", _edit(lambda f, folder: f.__delitem__("regions")),
     "/alarm_rules: rule 0 names region 0, of 0"),
    ("event-of-rule-5", _edit(_set_rule_of_event), "/alarm_events: event 0 is of rule 5, of 1"),
    ("events-2^40", _grow("alarm_events"), "/alarm_events claims 1099511627776"),
    ("statistics-of-3-regions", _same_dtype("region_statistics", (4, 3)), r"/region_statistics is \(4, 3\)"),
    ("statistics-of-5-frames", _same_dtype("region_statistics", (5, 2)), "/region_statistics does not have one row"),
    ("statistics-float32", _replace("region_statistics", np.zeros((4, 2), np.float32)),
     "/region_statistics is float32"),
    ("no-room-gray", _edit(lambda f, folder: f.__delitem__("room_gray")), "no /room_gray"),
    ("states-int32", _replace("alarm_states", np.zeros((4, 1), np.int32)), "/alarm_states is int32"),
]


@pytest.mark.parametrize("change, names", [case[1:] for case in MEASUREMENT_CRAFTED],
                         ids=[case[0] for case in MEASUREMENT_CRAFTED])
def test_a_measurement_that_does_not_fit_the_layout_is_refused_naming_what(tmp_path, change, names):
    path = _fixture(tmp_path, 4)  # one event, at frame 3
    change(path, tmp_path)
    with pytest.raises(ircam.RecordingError, match=names) as refused:
        ircam.Recording(path)
    assert "damaged recording" in str(refused.value)


def test_the_layout_in_either_byte_order_and_with_fixed_strings_is_read(tmp_path):
    for byteorder, conditions, fixed in (("<", True, False), (">", True, True), ("<", False, True)):
        path = _layout(tmp_path / f"{byteorder}{conditions}{fixed}.h5", byteorder, conditions, fixed)
        with ircam.Recording(path) as rec:
            assert len(rec) == FRAMES and rec.tables == ROWS
            frame = rec.frame(2)
            assert frame.dtype == np.dtype(np.uint16) and frame.dtype.isnative
            np.testing.assert_array_equal(frame, _expected_frame(2))
            np.testing.assert_array_equal(rec.frames(0, 2)[1], _expected_frame(1))
            np.testing.assert_array_equal(rec.temperatures(2), _expected_frame(2).astype(np.float32) / 100 + 1)
            assert rec.table(-1).dtype.isnative and rec.lut_index.dtype.isnative
            assert rec.lut_index.tolist() == [0, 1, 1] and rec.frame_numbers.tolist() == [1000, 1001, 1002]
            m = rec.metadata
            assert m["camera_number"] == "SIM000001" and m["room_gray"] == 8244 and m["room_temperature"] == 22.5
            assert m["parameter_block"] == bytes(range(116)) and rec.frames_lost == 5 and rec.end_reason == "stopped"
            if conditions:
                assert rec.table_conditions.dtype == ircam.recording.CONDITIONS_DTYPE
                assert rec.table_conditions["emissivity"].tolist() == [1.0, 0.5]
            else:
                assert rec.table_conditions is None
            with pytest.raises(IndexError):
                rec.table(ROWS)


def test_a_frame_whose_chunk_is_damaged_is_refused_when_read(tmp_path):
    path = _layout(tmp_path / "damaged.h5")
    with h5py.File(path, "r") as f:
        chunk = f["frames"].id.get_chunk_info(1)
    with open(path, "r+b") as f:
        f.seek(chunk.byte_offset)
        f.write(b"\xff" * min(chunk.size, 64))
    with ircam.Recording(path) as rec:
        np.testing.assert_array_equal(rec.frame(0), _expected_frame(0))
        with pytest.raises(ircam.RecordingError, match="/frames: frame 1 cannot be read"):
            rec.frame(1)
        with pytest.raises(ircam.RecordingError, match="/frames: frame 1 cannot be read"):
            rec.temperatures(1)
        with pytest.raises(ircam.RecordingError, match="/frames: frames 0 to 2 cannot be read"):
            rec.frames(0, 2)


def test_a_recording_whose_writer_is_killed_keeps_its_frames(tmp_path, kill_once_written):
    tool = os.environ.get("IRCAM_RECORDING_FIXTURE")
    if not tool or not os.path.exists(tool):
        pytest.skip("IRCAM_RECORDING_FIXTURE does not name the built recording_fixture; run through ctest")
    path = tmp_path / "killed.h5"
    writer = subprocess.Popen([tool, "--until-killed", str(path)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
    # More than a second of the writer's 25 frames a second.
    seen, err = kill_once_written(writer, path, 40)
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
    ("room_gray", "recording", 2), ("region_statistics", "recording", 2), ("alarm_states", "recording", 2),
    ("region_statistics", "stopped", None),
])
def test_an_unfinished_file_gives_the_frames_all_its_datasets_hold(tmp_path, shortened, end_reason, frames):
    # A writer that died in the middle of a flush can leave the per-frame datasets of different lengths.
    path = _fixture(tmp_path, 3)
    with h5py.File(path, "r+") as f:
        f[shortened].resize(2, axis=0)
        f.attrs["end_reason"] = end_reason
    if frames is None:
        with pytest.raises(ircam.RecordingError, match="one (value|row) per frame"):
            ircam.Recording(path)
        return
    with ircam.Recording(path) as rec:
        assert len(rec) == frames and rec.end_reason == "recording"
        assert rec.frame_numbers.tolist() == [1000, 1002] and rec.lut_index.tolist() == [0, 1]
        np.testing.assert_array_equal(rec.frame(1), _expected_frame(1))
        assert rec.frames().shape == (2, 640, 512) and rec.frames(1, 10).shape == (1, 640, 512)
        with pytest.raises(IndexError):
            rec.frame(2)
        assert rec.room_gray.tolist() == [8000, 8001] and rec.region_statistics().shape == (2, 2)
        assert rec.alarm_states().shape == (2, 1)
