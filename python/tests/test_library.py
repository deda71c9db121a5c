"""The package over the library without a camera: loading, conversions, calibration files."""

import ctypes
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import ircam
from ircam import _native


def test_a_missing_library_file_is_reported_with_its_name(tmp_path):
    with pytest.raises(ircam.LibraryError, match="nothing.so"):
        ircam.Camera(address="127.0.0.2", library=tmp_path / "nothing.so")


def test_a_library_without_the_exports_is_reported_with_the_missing_ones():
    other = np.core._multiarray_umath.__file__  # a shared library that is not ours
    with pytest.raises(ircam.LibraryError, match="lacks the export.*IrcamOpen.*IrcamGetStreamStatistics"):
        ircam.Camera(library=other)


def test_a_library_without_the_handle_api_is_refused_with_the_reason(library):
    class FlatOnly:
        """The library as one older than the handle API shows itself: the flat exports alone."""

        def __init__(self, dll):
            self._dll = dll

        def __getattr__(self, name):
            if name.startswith("Ircam"):
                raise AttributeError(name)
            return getattr(self._dll, name)

    with pytest.raises(ircam.LibraryError, match="flat exports but not the handle API.*lacks IrcamOpen, IrcamClose"):
        _native.Native(library, FlatOnly(ctypes.CDLL(library)))


@pytest.mark.parametrize("address", ["camera", "192.168.1", "192.168.1.300", ""])
def test_a_camera_address_must_be_dotted_decimal_ipv4(library, address):
    with pytest.raises(ValueError, match="IPv4"):
        ircam.Camera(address=address, library=library)


def test_two_spellings_of_one_library_file_share_one_load(library, camera_dir):
    a = ircam.Camera(library=library)
    b = ircam.Camera(library=str(camera_dir / "." / "libircam.so"))
    assert a._native is b._native


class TestLookup:
    """Where the package finds the library when asked for none: library=, IRCAM_LIBRARY, the
    installed library (ctypes.util.find_library), beside the package; each a copy of its own."""

    PLACES = ("argument", "variable", "installed", "beside")

    @pytest.fixture(scope="class")
    def copies(self, library, tmp_path_factory):
        folder = tmp_path_factory.mktemp("lookup")
        paths = {}
        for place in self.PLACES:
            os.makedirs(folder / place)
            paths[place] = str(folder / place / "libircam.so")
            shutil.copy(library, paths[place])
        return paths

    @pytest.fixture
    def offer(self, copies, tmp_path, monkeypatch):
        """offer(*places): only those places hold a library; the others hold nothing."""
        def offer(*places):
            if "variable" in places:
                monkeypatch.setenv("IRCAM_LIBRARY", copies["variable"])
            else:
                monkeypatch.delenv("IRCAM_LIBRARY", raising=False)
            found = copies["installed"] if "installed" in places else None
            monkeypatch.setattr(_native.ctypes.util, "find_library", lambda name: found if name == "ircam" else None)
            beside = os.path.dirname(copies["beside"]) if "beside" in places else str(tmp_path)
            monkeypatch.setattr(_native, "search_folders", lambda: [str(tmp_path / "empty"), beside])
            return copies["argument"] if "argument" in places else None
        return offer

    @pytest.mark.parametrize("places, chosen, origin", [
        (PLACES, "argument", "library="),
        (PLACES[1:], "variable", "IRCAM_LIBRARY"),
        (PLACES[2:], "installed", "ctypes.util.find_library('ircam')"),
        (PLACES[3:], "beside", "beside the package"),
    ])
    def test_the_first_place_that_holds_a_library_wins_and_repr_says_which(self, offer, copies, places, chosen,
                                                                          origin):
        cam = ircam.Camera(address="127.0.0.2", library=offer(*places))
        assert cam.library_path == os.path.realpath(copies[chosen])
        assert cam.library_origin == origin
        assert repr(cam) == f"<ircam.Camera 127.0.0.2 closed, library {cam.library_path} ({origin})>"

    def test_with_no_library_anywhere_the_error_lists_what_was_tried(self, offer, tmp_path):
        offer()
        with pytest.raises(ircam.LibraryError) as caught:
            ircam.Camera()
        text = str(caught.value)
        for tried in ("library= (not given)", "IRCAM_LIBRARY (not set)",
                      "ctypes.util.find_library('ircam') (found nothing)",
                      f"{tmp_path / 'empty' / 'libircam.so'} (no such file)",
                      f"{tmp_path / 'libircam.so'} (no such file)"):
            assert tried in text

    @pytest.mark.parametrize("named_by", ["argument", "variable"])
    def test_a_library_named_that_cannot_be_loaded_is_an_error_not_a_fallback(self, offer, tmp_path, monkeypatch,
                                                                            named_by):
        offer("installed", "beside")
        missing = str(tmp_path / "gone" / "libircam.so")
        if named_by == "variable":
            monkeypatch.setenv("IRCAM_LIBRARY", missing)
        with pytest.raises(ircam.LibraryError, match="IRCAM_LIBRARY" if named_by == "variable" else "library=") as caught:
            ircam.Camera(library=missing if named_by == "argument" else None)
        assert missing in str(caught.value)

    def test_the_real_search_folders_are_the_package_and_its_parent(self):
        package = os.path.dirname(os.path.abspath(ircam.__file__))
        assert _native.search_folders() == [package, os.path.dirname(package)]


@pytest.mark.parametrize("route", ["installed", "beside"])
def test_a_process_finds_the_library_by_itself(library, tmp_path, route):
    """No library= and no IRCAM_LIBRARY: the system's loader path, or a copy of the package with the library."""
    env = {k: v for k, v in os.environ.items() if k not in ("IRCAM_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    folder = tmp_path / "lib"
    folder.mkdir()
    if route == "installed":
        if not (shutil.which("ld") or shutil.which("gcc")) or not shutil.which("objdump"):
            pytest.skip("ctypes.util.find_library needs ld or gcc, and objdump, to search LD_LIBRARY_PATH")
        env["LD_LIBRARY_PATH"] = str(folder)
        expected, origin = folder / "libircam.so", "ctypes.util.find_library('ircam')"
    else:
        shutil.copytree(os.path.dirname(ircam.__file__), folder / "ircam")
        env["PYTHONPATH"] = str(folder)
        expected, origin = folder / "ircam" / "libircam.so", "beside the package"
    shutil.copy(library, expected)
    done = subprocess.run([sys.executable, "-c", "import ircam; print(repr(ircam.Camera()))"], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"<ircam.Camera 192.168.1.166 closed, library {expected} ({origin})>"


def test_the_parameter_block_matches_the_header_layout():
    assert ctypes.sizeof(_native.CameraParams) == 116
    assert _native.CameraParams.TemperatureOffset.offset == 108
    assert ctypes.sizeof(_native.IrcamStreamStats) == 11 * 8 + 2 * 4 + 8
    assert _native.IrcamStreamStats.datagramsDroppedBySystem.offset == 96


class TestTemperatures:
    @pytest.fixture(autouse=True)
    def calibration_for_24(self, camera):
        with camera:
            camera.select_ambient(24.0)
            self.cam = camera
            yield

    def test_the_map_equals_the_single_conversion_of_every_value(self):
        grays = np.array([[0, 1, 4000, 8000], [8244, 9000, 12000, 20000], [30000, 40000, 65534, 65535]],
                         dtype=np.uint16)
        t = self.cam.temperature_map(grays)
        assert t.dtype == np.float32 and t.shape == grays.shape
        single = np.array([[self.cam.temperature(g) for g in row] for row in grays], dtype=np.float32)
        np.testing.assert_array_equal(t, single)

    def test_the_map_reads_a_strided_view_by_its_values(self):
        grays = (np.arange(640 * 1024) % 50000 + 4000).astype(np.uint16).reshape(640, 1024)[:, ::2]
        t = self.cam.temperature_map(grays)
        assert t.shape == (640, 512)
        np.testing.assert_array_equal(t, self.cam.temperature_map(grays.copy()))
        assert t[0, 1] == self.cam.temperature(int(grays[0, 1]))

    def test_the_map_takes_only_uint16(self):
        with pytest.raises(TypeError, match="uint16"):
            self.cam.temperature_map(np.zeros((640, 512), dtype=np.int32))

    def test_the_room_gray_value_gives_the_room_temperature(self):
        p = self.cam.camera_parameters()
        assert self.cam.room_gray == round(p.polynomial(24.0 - p.reference_temperature))
        assert self.cam.temperature(self.cam.room_gray) == pytest.approx(24.0, abs=0.05)

    @pytest.mark.parametrize("celsius", [15.0, 34.0, 60.0, 90.0])
    def test_gray_value_and_temperature_are_inverse(self, celsius):
        assert self.cam.temperature(self.cam.gray_value(celsius)) == pytest.approx(celsius, abs=0.05)

    def test_a_room_reference_of_its_own_shifts_the_scale(self):
        cam = self.cam
        gray = cam.gray_value(34.0)
        cam.set_room(24.0, cam.room_gray + 100)  # the room now produces 100 gray levels more
        try:
            assert cam.temperature(gray) < 34.0 - 0.5
        finally:
            cam.set_room(24.0)


class TestCalibrationFiles:
    """The simulator writes kivset200/240/300.kiv, kivset.kiv and adjtmp.dat (24, 24, 24)."""

    @pytest.fixture(autouse=True)
    def opened(self, camera):
        with camera:
            yield

    def test_the_selected_file_provides_number_parameters_d_and_e(self, camera):
        camera.select_ambient(20.0)
        assert camera.camera_number() == "SIM000001"
        p = camera.camera_parameters()
        assert len(p.raw) == 116 and any(p.coefficients)
        assert camera.d_and_e() == (1.0, 0.0)

    def test_the_environment_values_come_from_adjtmp_dat(self, camera):
        assert camera.environment_temperatures() == (24.0, 24.0, 24.0)

    @pytest.mark.parametrize("ambient", [4.9, 40.1, float("nan")])
    def test_an_ambient_temperature_outside_the_range_is_refused(self, camera, ambient):
        with pytest.raises(ValueError, match="outside"):
            camera.select_ambient(ambient)

    def test_a_slope_is_written_into_the_file_loaded_last(self, camera, camera_dir):
        camera.select_ambient(30.0)
        before = (camera_dir / "kivset300.kiv").read_bytes()
        try:
            camera.set_slope(1.25)
            assert camera.d_and_e()[0] == 1.25
            assert (camera_dir / "kivset300.kiv").read_bytes() != before
            camera.select_ambient(24.0)
            assert camera.d_and_e()[0] == 1.0
            camera.select_ambient(30.0)  # read back from the file
            assert camera.d_and_e()[0] == 1.25
        finally:
            camera.set_slope(1.0)
        assert (camera_dir / "kivset300.kiv").read_bytes() == before

    @pytest.mark.parametrize("ambient, source, files", [
        (24.0, "file", [("kivset240.kiv", 24.0)]),
        (27.0, "interpolated", [("kivset240.kiv", 24.0), ("kivset300.kiv", 30.0)]),
    ])
    def test_the_calibration_status_names_the_files_in_use(self, camera, ambient, source, files):
        if not camera.has_calibration_status:
            pytest.skip("this libircam.so has no GetCalibrationStatus")
        camera.select_ambient(ambient)
        status = camera.calibration_status()
        assert status.source == source
        assert status.ambient_temperature == pytest.approx(ambient)
        assert [(f.name, f.temperature) for f in status.files] == files
        assert status.camera_number == "SIM000001"

    def test_without_the_status_export_the_status_is_none(self, camera, monkeypatch):
        monkeypatch.setattr(camera._native, "has_calibration_status", False)
        assert camera.calibration_status() is None
