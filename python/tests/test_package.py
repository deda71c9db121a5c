"""The package as a whole: one version with the library, and h5py optional."""

import ctypes
import dataclasses
import enum
import inspect
import os
import pathlib
import re
import subprocess
import sys

import pytest

import ircam

SOURCE = pathlib.Path(__file__).resolve().parent.parent      # python/
VERSION = re.search(r"project\(ircam VERSION ([0-9.]+)", (SOURCE.parent / "CMakeLists.txt").read_text()).group(1)

# Python code run first in a fresh interpreter, so that `import h5py` fails there.
HIDE_H5PY = "import sys; sys.modules['h5py'] = None\n"


def test_the_package_and_the_library_have_the_projects_version(library):
    assert ircam.__version__ == VERSION
    version = ctypes.CDLL(library).IrcamLibraryVersion
    version.restype = ctypes.c_char_p
    assert version().decode() == VERSION


def python_without_h5py(code, cwd):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if not ircam.__file__.startswith(sys.prefix):  # the source tree's package: keep it importable
        env["PYTHONPATH"] = str(pathlib.Path(ircam.__file__).parent.parent)
    return subprocess.run([sys.executable, "-c", HIDE_H5PY + code], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=60)


def test_the_package_imports_without_h5py_and_recordings_say_what_to_install(tmp_path):
    (tmp_path / "run.h5").write_bytes(b"\x89HDF\r\n\x1a\n")
    done = python_without_h5py(
        "import ircam\n"
        "assert all(hasattr(ircam, name) for name in ircam.__all__)\n"
        "try:\n"
        "    ircam.Recording('run.h5')\n"
        "except ircam.RecordingError as e:\n"
        "    print(e)\n", tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("reading recordings needs h5py"), done.stdout
    assert 'pip install "ircam[recording]"' in done.stdout and "python3-h5py" in done.stdout


def test_a_camera_without_h5py_refuses_to_record_saying_what_to_install(camera, tmp_path, monkeypatch):
    camera.open()
    monkeypatch.setitem(sys.modules, "h5py", None)
    with pytest.raises(ircam.RecordingError, match=r'writing recordings needs h5py.*"ircam\[recording\]"'):
        camera.record(tmp_path / "run.h5", frames=1)
    assert not (tmp_path / "run.h5").exists()
    with pytest.raises(ircam.RecordingError, match="needs h5py"):  # not "already recording"
        camera.start_recording(tmp_path / "run.h5")


def public_callables():
    """(name, function) of every public function, method and property of the package's names."""
    for name in ircam.__all__:
        value = getattr(ircam, name)
        if inspect.isfunction(value):
            yield name, value
        elif inspect.isclass(value) and not issubclass(value, (BaseException, enum.Enum)):
            for attribute, member in vars(value).items():
                if attribute.startswith("_") and attribute != "__init__":
                    continue
                if dataclasses.is_dataclass(value) and attribute == "__init__":
                    continue  # made from the annotated fields
                function = member.fget if isinstance(member, property) else getattr(member, "__func__", member)
                if inspect.isfunction(function):
                    yield f"{name}.{attribute}", function


def test_every_public_function_has_type_hints_and_a_docstring():
    callables = dict(public_callables())
    assert "Camera.temperature_map" in callables and "measure" in callables and "Recording.frame" in callables
    lacking = []
    for name, function in callables.items():
        signature = inspect.signature(function)
        lacking += [f"{name}({p.name})" for p in signature.parameters.values()
                    if p.name not in ("self", "cls") and p.annotation is inspect.Parameter.empty]
        if signature.return_annotation is inspect.Signature.empty:
            lacking.append(f"{name}: its return")
        if not function.__doc__ and not name.endswith(".__init__"):
            lacking.append(f"{name}: its docstring")
    assert not lacking, "without type hints or docstring: " + ", ".join(lacking)
