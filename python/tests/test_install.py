"""The package installs as docs/python.md shows, with the Pythons of this machine, and builds from the standard library alone.

The route of docs/python.md: `python3 -m venv --system-site-packages VENV`, then
`VENV/bin/pip install --no-index ./python` in the repository. It is tried
with the python3 first on PATH (pyenv's or conda's, say, where they come
first), with /usr/bin/python3, and with every interpreter listed in
IRCAM_TEST_PYTHONS (separated by the path separator).
"""

import ast
import base64
import csv
import hashlib
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile

import pytest

SOURCE = pathlib.Path(__file__).resolve().parent.parent      # python/
REPOSITORY = SOURCE.parent
# Every file of the package: its modules and py.typed (it has type hints).
PACKAGE_FILES = sorted(p.relative_to(SOURCE).as_posix() for p in (SOURCE / "ircam").rglob("*")
                       if p.is_file() and "__pycache__" not in p.parts)
MODULES = [f for f in PACKAGE_FILES if f.endswith(".py")]
# The one version of the project: CMake's project(VERSION), which the library reports.
VERSION = re.search(r"project\(ircam VERSION ([0-9.]+)", (REPOSITORY / "CMakeLists.txt").read_text()).group(1)


def environment():
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "VIRTUAL_ENV", "PYTHONHOME") and not k.startswith("PIP_")}
    # pip looks at no index and no configuration, and leaves no bytecode in the source tree.
    env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_CONFIG_FILE=os.devnull, PIP_NO_INPUT="1",
               PYTHONDONTWRITEBYTECODE="1")
    return env


def run(*command, cwd=REPOSITORY, timeout=240):
    return subprocess.run([str(c) for c in command], cwd=cwd, env=environment(), capture_output=True, text=True,
                          timeout=timeout)


def probe(interpreter):
    """(real executable, version, has numpy) of an interpreter, or None when it does not run."""
    try:
        done = run(interpreter, "-c", "import sys, importlib.util; print(sys.executable); "
                   "print('%d.%d' % sys.version_info[:2]); print(importlib.util.find_spec('numpy') is not None)",
                   timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if done.returncode != 0:
        return None
    executable, version, numpy = done.stdout.split()
    return os.path.realpath(executable), tuple(int(x) for x in version.split(".")), numpy == "True"


def interpreters():
    named = [("python3 on PATH", shutil.which("python3")), ("/usr/bin/python3", "/usr/bin/python3")]
    named += [(p, p) for p in os.environ.get("IRCAM_TEST_PYTHONS", "").split(os.pathsep) if p]
    return [pytest.param(path, id=label) for label, path in named]


@pytest.fixture(scope="module")
def seen():
    return {}  # real executable: the label it was first tried as


def venv_python(venv, name="python"):
    return venv / ("Scripts" if sys.platform == "win32" else "bin") / name


def installed_files(venv_py):
    done = run(venv_py, "-c", "import importlib.metadata as m; "
               "print('\\n'.join(sorted(str(f) for f in m.files('ircam') "
               "if f.parts[0] == 'ircam' and f.suffix != '.pyc')))", cwd=SOURCE.parent)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


@pytest.mark.parametrize("interpreter", interpreters())
def test_the_readme_route_installs_the_package(interpreter, seen, tmp_path, request):
    found = probe(interpreter) if interpreter else None
    if found is None:
        pytest.skip(f"{interpreter or 'python3'} is not there or does not run")
    executable, version, has_numpy = found
    if version < (3, 9):
        pytest.skip(f"{executable} is Python {version}; the package needs 3.9 or newer")
    if executable in seen:
        pytest.skip(f"{executable} was tried already as {seen[executable]}")
    seen[executable] = request.node.callspec.id

    venv = tmp_path / "venv"
    made = run(interpreter, "-m", "venv", "--system-site-packages", venv)
    if made.returncode != 0 and "ensurepip" in made.stdout + made.stderr:
        pytest.skip(f"{executable} cannot make a virtual environment with pip: {made.stdout}{made.stderr}")
    assert made.returncode == 0, made.stdout + made.stderr
    pip = venv_python(venv, "pip")
    done = run(pip, "install", "--no-index", "./python")
    output = done.stdout + done.stderr
    assert "bdist_wheel" not in output and "error: invalid command" not in output, output
    if has_numpy:
        assert done.returncode == 0, output
        imported = run(venv_python(venv), "-c", "import ircam, numpy; print(ircam.__file__); print(ircam.Frame)",
                       cwd=tmp_path)
        assert imported.returncode == 0, imported.stderr
        assert imported.stdout.startswith(str(venv)), imported.stdout
    else:
        # Without numpy the only thing missing is numpy; the build itself needs nothing.
        assert done.returncode != 0 and "No matching distribution found for numpy" in output, output
        done = run(pip, "install", "--no-index", "--no-deps", "./python")
        assert done.returncode == 0, done.stdout + done.stderr
    assert installed_files(venv_python(venv)) == PACKAGE_FILES
    removed = run(pip, "uninstall", "--yes", "ircam")
    assert removed.returncode == 0, removed.stderr
    assert not list((venv / "lib").glob("*/site-packages/ircam")), "uninstall left the package behind"


def test_an_editable_install_imports_the_source_tree(tmp_path):
    venv = tmp_path / "venv"
    assert run(sys.executable, "-m", "venv", "--system-site-packages", venv).returncode == 0
    done = run(venv_python(venv, "pip"), "install", "--no-index", "-e", "./python")
    assert done.returncode == 0, done.stdout + done.stderr
    imported = run(venv_python(venv), "-c", "import ircam; print(ircam.__file__)", cwd=tmp_path)
    assert imported.stdout.strip() == str(SOURCE / "ircam" / "__init__.py"), imported.stderr


def test_the_recording_extra_asks_pip_for_h5py(tmp_path):
    venv = tmp_path / "venv"
    assert run(sys.executable, "-m", "venv", "--system-site-packages", venv).returncode == 0
    done = run(venv_python(venv, "pip"), "install", "--no-index", "./python[recording]")
    output = done.stdout + done.stderr
    # pip sees an installed h5py by its distribution's name; Debian's python3-h5py
    # is "h5py._debian_h5py_serial", which does not fulfil the extra.
    h5py_distribution = run(venv_python(venv), "-c", "import importlib.metadata as m; m.distribution('h5py')",
                            cwd=tmp_path).returncode == 0
    if h5py_distribution:
        assert done.returncode == 0, output
        assert run(venv_python(venv), "-c", "import ircam, h5py", cwd=tmp_path).returncode == 0
    else:
        assert done.returncode != 0 and "No matching distribution found for h5py" in output, output


def test_the_backend_builds_with_the_standard_library_alone(tmp_path):
    """Run as `python -I -S`: no site-packages, so no setuptools, wheel or anything else installed."""
    done = run(sys.executable, "-I", "-S", "-c",
               "import sys; sys.path.insert(0, sys.argv[1]); import ircam_build as b; "
               "print(b.build_wheel(sys.argv[2])); print(b.build_sdist(sys.argv[2]))",
               SOURCE / "build_backend", tmp_path, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    wheel_name, sdist_name = done.stdout.split()
    assert wheel_name == f"ircam-{VERSION}-py3-none-any.whl" and sdist_name == f"ircam-{VERSION}.tar.gz"

    with zipfile.ZipFile(tmp_path / wheel_name) as wheel:
        names = wheel.namelist()
        assert sorted(n for n in names if not n.startswith(f"ircam-{VERSION}.dist-info/")) == PACKAGE_FILES
        for name in PACKAGE_FILES:
            assert wheel.read(name) == (SOURCE / name).read_bytes(), name
        rows = list(csv.reader(io.StringIO(wheel.read(f"ircam-{VERSION}.dist-info/RECORD").decode())))
        assert sorted(r[0] for r in rows) == sorted(names)
        for path, digest, size in rows:
            if path.endswith("RECORD"):
                assert digest == size == ""
                continue
            data = wheel.read(path)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert (digest, int(size)) == (f"sha256={expected}", len(data)), path
        metadata = wheel.read(f"ircam-{VERSION}.dist-info/METADATA").decode()
        wheel_info = wheel.read(f"ircam-{VERSION}.dist-info/WHEEL").decode()
    head = metadata.split("\n\n", 1)[0].splitlines()
    for line in ("Name: ircam", f"Version: {VERSION}", "Requires-Python: >=3.9", "Requires-Dist: numpy",
                 "Provides-Extra: recording", 'Requires-Dist: h5py; extra == "recording"'):
        assert line in head
    assert "Root-Is-Purelib: true" in wheel_info and "Tag: py3-none-any" in wheel_info

    with tarfile.open(tmp_path / sdist_name) as sdist:
        members = sorted(m.name for m in sdist.getmembers())
    assert f"ircam-{VERSION}/pyproject.toml" in members and f"ircam-{VERSION}/build_backend/ircam_build.py" in members
    assert {f"ircam-{VERSION}/{f}" for f in PACKAGE_FILES} <= set(members)


def test_the_metadata_reader_of_older_pythons_reads_pyproject_as_tomllib_does():
    tomllib = pytest.importorskip("tomllib")
    sys.path.insert(0, str(SOURCE / "build_backend"))
    try:
        import ircam_build
    finally:
        sys.path.pop(0)
    text = (SOURCE / "pyproject.toml").read_text()
    assert ircam_build._read_project(text) == tomllib.loads(text)["project"]


def test_the_package_is_written_for_python_3_9():
    for name in MODULES + ["build_backend/ircam_build.py"]:
        ast.parse((SOURCE / name).read_text(), filename=name, feature_version=(3, 9))
