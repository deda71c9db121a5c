"""Fixtures: a folder with a copy of the library and the simulator's calibration, and the simulator.

IRCAM_LIBRARY names the built libircam.so and IRCAM_SIM the built ircam-sim
(the ctest test sets both). The library is loaded once per process and lists
its calibration files from the current directory, so the whole session runs
in that folder.
"""

import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

import ircam

FRAME_BYTES = 640 * 512 * 2


def _tool(variable):
    path = os.environ.get(variable)
    if not path or not os.path.exists(path):
        pytest.skip(f"{variable} does not name the built file; run these tests through ctest "
                    "(test python_package) or set it")
    return path


@pytest.fixture(scope="session")
def camera_dir(tmp_path_factory):
    """The folder of the library copy, with kivset200/240/300.kiv, kivset.kiv and adjtmp.dat."""
    library = _tool("IRCAM_LIBRARY")
    sim = _tool("IRCAM_SIM")
    folder = tmp_path_factory.mktemp("camera")
    shutil.copy(library, folder / "libircam.so")
    subprocess.run([sim, "--write-calibration", str(folder), "--quiet"], check=True, timeout=30)
    before = os.getcwd()
    os.chdir(folder)
    yield folder
    os.chdir(before)


@pytest.fixture(scope="session")
def library(camera_dir):
    return str(camera_dir / "libircam.so")


@pytest.fixture
def camera(library):
    """A Camera on the simulator's address, not yet open."""
    cam = ircam.Camera(address="127.0.0.2", library=library, timeout=3.0)
    yield cam
    cam.close()


def port_free():
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        probe.bind(("0.0.0.0", ircam.CAMERA_PORT))
        return True
    except OSError:
        return False
    finally:
        probe.close()


class Simulator:
    """ircam-sim streaming from 127.0.0.2 to 127.0.0.1:6351 for at most 30 s."""

    def __init__(self, sim, folder, *extra):
        raw = folder / "sim-first-frame.raw"
        if raw.exists():
            raw.unlink()
        self.log = open(folder / "sim.log", "wb")
        self.process = subprocess.Popen(
            [sim, "--rate", "100", "--duration", "30", "--quiet", "--write-raw", str(raw), *extra],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 5
        while not (raw.exists() and raw.stat().st_size == FRAME_BYTES):
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.stop()
                pytest.fail("the simulator did not start streaming: " + (folder / "sim.log").read_text())
            time.sleep(0.01)

    def cap_on(self):
        self.process.send_signal(signal.SIGUSR1)

    def cap_off(self):
        self.process.send_signal(signal.SIGUSR2)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        self.log.close()


@pytest.fixture
def start_simulator(camera_dir):
    """start_simulator(*options) starts ircam-sim; it stops at the end of the test."""
    sim = _tool("IRCAM_SIM")
    started = []

    def start(*extra):
        assert port_free(), ("UDP port 6351 is taken by another process (an end-to-end test or a host "
                             "on this machine); these tests need it")
        started.append(Simulator(sim, camera_dir, *extra))
        return started[-1]

    yield start
    for s in started:
        s.stop()


@pytest.fixture
def kill_once_written():
    """kill(child, path, frames): waits (polling, at most 90 s) until the HDF5 recording at path that
    the process child writes shows `frames` frames, or until child ends, then kills child with SIGKILL;
    returns the frames the file showed and child's standard error. A reader opens the file while the
    writer still has it open, HDF5's lock (which keeps readers out then) left aside."""
    import h5py

    def frames_on_disk(path):
        try:
            with h5py.File(path, "r", locking=False) as f:
                return f["frames"].shape[0]
        except (OSError, KeyError):
            return -1  # not yet a file that opens

    def kill(child, path, frames):
        try:
            seen, deadline = -1, time.monotonic() + 90
            while seen < frames and child.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
                seen = frames_on_disk(path)
        finally:
            child.kill()
            _, err = child.communicate(timeout=30)
        return seen, err

    return kill
