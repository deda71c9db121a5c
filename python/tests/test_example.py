"""The example of python/examples/ as its user runs it: a temperature map in .npy, the hottest spot."""

import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "hottest_spot.py"


def run(*args, cwd):
    return subprocess.run([sys.executable, str(EXAMPLE), *args], cwd=cwd, capture_output=True, text=True,
                          timeout=60)


def test_the_example_saves_the_map_and_finds_the_cup(library, camera_dir, start_simulator, tmp_path):
    start_simulator()
    out = tmp_path / "map.npy"
    done = run("--camera", "127.0.0.2", "--library", library, "--out", str(out), cwd=camera_dir)
    assert done.returncode == 0, done.stderr
    celsius = np.load(out)
    assert celsius.dtype == np.float32 and celsius.shape == (640, 512)
    found = re.search(r"hottest spot: ([\d.]+) C at x=(\d+), y=(\d+)", done.stdout)
    assert found, done.stdout
    hottest, x, y = float(found[1]), int(found[2]), int(found[3])
    assert hottest == pytest.approx(float(celsius.max()), abs=0.05)
    assert 58.0 < hottest < 64.0                       # the cup at about 60 C
    assert abs(x - 372) < 60 and abs(y - 440) < 80     # where the cup stands


def test_without_a_camera_the_example_says_why(library, camera_dir, tmp_path):
    done = run("--camera", "127.0.0.2", "--library", library, "--timeout", "0.3", "--out",
               str(tmp_path / "none.npy"), cwd=camera_dir)
    assert done.returncode == 1
    assert "no datagram arrived" in done.stderr
    assert not (tmp_path / "none.npy").exists()
