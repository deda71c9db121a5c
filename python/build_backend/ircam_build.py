"""The package's build backend: a pure-Python wheel written with zipfile.

pip (or any other front end) finds it through pyproject.toml's backend-path,
so building needs nothing but the standard library of the Python that runs
it: no setuptools, no wheel package, no package index.

The metadata comes from pyproject.toml's [project] table (with its
[project.optional-dependencies]), read with tomllib where the Python has it
(3.11 on) and otherwise by the small reader below, which knows the forms
those tables use: `key = "text"` and `key = ["text", ...]` on one line. The
version is the package's own (`__version__` in ircam/__init__.py; the
[project] table declares it dynamic), the one place the package keeps it.
"""

import base64
import csv
import hashlib
import io
import os
import re
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "ircam"
TAG = "py3-none-any"
# The earliest time a zip entry holds, for every entry: the same tree gives the same archives.
_FIXED_TIME = (1980, 1, 1, 0, 0, 0)
_FIXED_MTIME = 315532800  # the same moment as seconds since the epoch


def _project():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        raw = f.read()
    try:
        import tomllib
    except ImportError:
        return _read_project(raw.decode("utf-8"))
    return tomllib.loads(raw.decode("utf-8"))["project"]


def _read_project(text):
    project, table = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        heading = re.fullmatch(r"\[\[?([^\]]+)\]\]?", line)
        if heading:
            table = heading.group(1).strip()
            continue
        if table == "project":
            into = project
        elif table is not None and table.startswith("project."):
            into = project.setdefault(table[len("project."):], {})
        else:
            continue
        entry = re.fullmatch(r'([A-Za-z0-9_-]+)\s*=\s*(.+)', line)
        if not entry:
            raise ValueError(f"pyproject.toml: cannot read {line!r} in [{table}]")
        key, value = entry.groups()
        if value.startswith("["):
            into[key] = re.findall(r'"((?:[^"\\]|\\.)*)"', value)
        else:
            text_value = re.fullmatch(r'"((?:[^"\\]|\\.)*)"', value)
            if not text_value:
                raise ValueError(f"pyproject.toml: {key} is not a one-line string")
            into[key] = text_value.group(1)
    return project


def package_version():
    """The package's version: `__version__ = "..."` of ircam/__init__.py."""
    with open(os.path.join(ROOT, PACKAGE, "__init__.py"), encoding="utf-8") as f:
        declared = re.search(r'^__version__ = "([^"]+)"', f.read(), re.M)
    if not declared:
        raise ValueError(f"{PACKAGE}/__init__.py declares no __version__ = \"...\"")
    return declared.group(1)


def _metadata():
    p = _project()
    if "version" in p or "version" not in p.get("dynamic", []):
        raise ValueError(f"pyproject.toml: the version is {PACKAGE}/__init__.py's alone (dynamic = [\"version\"])")
    name, version_text = p["name"], package_version()
    lines = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version_text}"]
    if "description" in p:
        lines.append(f"Summary: {p['description']}")
    if "requires-python" in p:
        lines.append(f"Requires-Python: {p['requires-python']}")
    lines += [f"Requires-Dist: {d}" for d in p.get("dependencies", [])]
    for extra, requirements in p.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {r}; extra == "{extra}"' for r in requirements]
    body = ""
    if "readme" in p:
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(ROOT, p["readme"]), encoding="utf-8") as f:
            body = "\n" + f.read()
    return name, version_text, "\n".join(lines) + "\n" + body


def _dist_info(name, version):
    return f"{name.replace('-', '_')}-{version}.dist-info"


def _wheel_file():
    return f"Wheel-Version: 1.0\nGenerator: ircam_build\nRoot-Is-Purelib: true\nTag: {TAG}\n"


def _package_files():
    """(path in the archive, path on disk) of every file of the package, sorted."""
    found = []
    top = os.path.join(ROOT, PACKAGE)
    for folder, subfolders, files in os.walk(top):
        subfolders[:] = sorted(d for d in subfolders if d != "__pycache__")
        for file in files:
            if not file.endswith((".pyc", ".pyo")):
                disk = os.path.join(folder, file)
                found.append((os.path.relpath(disk, ROOT).replace(os.sep, "/"), disk))
    return sorted(found)


def _write_wheel(wheel_directory, entries):
    """Writes a wheel of entries, (archive path, bytes), plus its RECORD; returns its file name."""
    name, version, metadata = _metadata()
    dist_info = _dist_info(name, version)
    entries = list(entries) + [(f"{dist_info}/METADATA", metadata.encode("utf-8")),
                               (f"{dist_info}/WHEEL", _wheel_file().encode("ascii"))]
    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for path, data in entries:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
        writer.writerow([path, f"sha256={digest}", len(data)])
    writer.writerow([f"{dist_info}/RECORD", "", ""])
    entries.append((f"{dist_info}/RECORD", record.getvalue().encode("utf-8")))

    filename = f"{name.replace('-', '_')}-{version}-{TAG}.whl"
    os.makedirs(wheel_directory, exist_ok=True)
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries:
            info = zipfile.ZipInfo(path, _FIXED_TIME)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return filename


def _read(path):
    with open(path, "rb") as f:
        return f.read()


# ---- the build hooks front ends call ---------------------------------------------
def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    name, version, metadata = _metadata()
    dist_info = _dist_info(name, version)
    os.makedirs(os.path.join(metadata_directory, dist_info), exist_ok=True)
    with open(os.path.join(metadata_directory, dist_info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(metadata)
    with open(os.path.join(metadata_directory, dist_info, "WHEEL"), "w", encoding="ascii") as f:
        f.write(_wheel_file())
    return dist_info


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    return _write_wheel(wheel_directory, [(path, _read(disk)) for path, disk in _package_files()])


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel that puts this source tree on sys.path (a .pth file), so edits apply at once."""
    return _write_wheel(wheel_directory, [(f"__editable__.{PACKAGE}.pth", (ROOT + "\n").encode("utf-8"))])


def build_sdist(sdist_directory, config_settings=None):
    name, version, metadata = _metadata()
    base = f"{name.replace('-', '_')}-{version}"
    files = [(path, disk) for path, disk in _package_files()]
    for extra in ("pyproject.toml", "README.md", "build_backend/ircam_build.py"):
        files.append((extra, os.path.join(ROOT, *extra.split("/"))))
    filename = f"{base}.tar.gz"
    os.makedirs(sdist_directory, exist_ok=True)
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        def add(path, data):
            info = tarfile.TarInfo(f"{base}/{path}")
            info.size, info.mode, info.mtime = len(data), 0o644, _FIXED_MTIME
            sdist.addfile(info, io.BytesIO(data))
        for path, disk in sorted(files):
            add(path, _read(disk))
        add("PKG-INFO", metadata.encode("utf-8"))
    return filename
