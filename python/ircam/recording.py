"""Recordings of a camera in the ircam HDF5 format (docs/recording.md).

Needs numpy and h5py only: no library, camera or calibration files.

    rec = ircam.Recording("run.h5")
    celsius = rec.temperatures(0)     # numpy.float32 (640, 512)
"""

from __future__ import annotations

import math
import operator
from typing import Any

import numpy as np
import numpy.typing as npt

from .errors import RecordingError
from .values import PathLike

FORMAT_NAME = "ircam-recording"
FORMAT_VERSION = 1
# The version of the measurement datasets (regions, rules, statistics,
# events) this reader knows; a file of a newer one is read without them.
MEASUREMENT_VERSION = 1
FRAME_SHAPE = (640, 512)
LEVELS = 65536
PARAMETER_BLOCK_BYTES = 116

# A row of /lut_conditions, laid out as the C++ writer's struct (natural alignment).
CONDITIONS_DTYPE = np.dtype({
    "names": ["room_temperature", "room_gray", "emissivity", "reflected_temperature", "atmosphere_temperature",
              "atmosphere_transmission", "parameter_block"],
    "formats": ["<f4", "<u2", "<f4", "<f4", "<f4", "<f4", ("u1", (PARAMETER_BLOCK_BYTES,))],
    "offsets": [0, 4, 8, 12, 16, 20, 24],
    "itemsize": 140,
})

# The measurement, as include/ircam.h defines it: at most this many regions
# (and rules), of at most this many points, names of at most 32 bytes.
MAX_REGIONS = 64
MAX_POINTS = 64
NAME_BYTES = 32
# The codes of the fields, by name (those of ircam.Rule and ircam.AlarmEvent).
_SHAPES = ("point", "line", "rectangle", "ellipse", "polygon")
_KINDS = ("level", "difference", "rise")
_QUANTITIES = ("maximum", "minimum", "mean")
_CONDITIONS = ("above", "below")
EVENT_KINDS = ("state", "stream_lost", "stream_back")

# One region's statistics over one frame (IrcamRegionStatistics): a row of
# /region_statistics. pixel_count -1: the frame came without them.
STATISTICS_DTYPE = np.dtype([
    ("pixel_count", "<i4"), ("no_temperature_count", "<i4"), ("minimum", "<f4"), ("maximum", "<f4"),
    ("mean", "<f4"), ("standard_deviation", "<f4"), ("minimum_x", "<i4"), ("minimum_y", "<i4"),
    ("maximum_x", "<i4"), ("maximum_y", "<i4"),
])
# An alarm event (IrcamAlarmEvent): a row of /alarm_events.
EVENT_DTYPE = np.dtype([
    ("kind", "<i4"), ("rule", "<i4"), ("state", "<i4"), ("previous_state", "<i4"), ("value", "<f4"),
    ("frame_number", "<u8"), ("timestamp_ns", "<u8"),
])
_EVENT_BYTES = EVENT_DTYPE.itemsize
# The fields of /regions and /alarm_rules: "name" a fixed-length string,
# "points" float32 [64, 2], the others plain numbers of that numpy kind and size.
_REGION_FIELDS = (("name", "name"), ("shape", "i4"), ("point_count", "i4"), ("points", "points"),
                  ("use_object_parameters", "i4"), ("emissivity", "f4"), ("reflected_temperature", "f4"),
                  ("atmosphere_temperature", "f4"), ("atmosphere_transmission", "f4"))
_RULE_FIELDS = (("name", "name"), ("kind", "i4"), ("quantity", "i4"), ("region", "i4"), ("other_region", "i4"),
                ("condition", "i4"), ("pre_alarm_level", "f4"), ("alarm_level", "f4"), ("hysteresis", "f4"),
                ("delay_seconds", "f4"), ("window_seconds", "f4"))
_STATISTICS_FIELDS = tuple((name, STATISTICS_DTYPE[name].str[1:]) for name in STATISTICS_DTYPE.names or ())
_EVENT_FIELDS = tuple((name, EVENT_DTYPE[name].str[1:]) for name in EVENT_DTYPE.names or ())

# The root attributes besides format and format_version, in the order of
# the metadata dict, each with what it must be: a string, a float, an
# integer within the range of its documented type, or the parameter block.
_METADATA = (
    ("start_time_utc", "string"), ("camera_address", "string"), ("camera_number", "string"),
    ("calibration_kind", "string"), ("calibration_files", "string"), ("calibration_ambient", "float"),
    ("library_version", "string"), ("room_temperature", "float"), ("room_gray", (0, 0xFFFF)),
    ("emissivity", "float"), ("reflected_temperature", "float"), ("atmosphere_temperature", "float"),
    ("atmosphere_transmission", "float"), ("frames_lost", (0, 2**64 - 1)), ("end_reason", "string"),
    ("parameter_block", "block"),
)

# The datasets of one value per frame, with their element type (numpy kind
# and size; either byte order is read).
_PER_FRAME = (("frame_number", "u", 8), ("timestamp_ns", "u", 8), ("lut_index", "u", 4))
_PER_FRAME_BYTES = sum(size for _, _, size in _PER_FRAME)

# HDF5 reads a whole chunk to give one frame or table row, so a chunk is the
# memory one read takes. The layout's largest is one frame (640 KiB); four
# MiB leaves room for files re-chunked by other tools and refuses the chunks
# of up to 4 GiB a file can declare.
_MAX_CHUNK_BYTES = 4 << 20
def import_h5py(doing: str) -> Any:
    """h5py, imported at its first use: the rest of the package works without it. Without it,
    RecordingError saying what to install; doing names what needed it ("reading recordings")."""
    try:
        import h5py
    except ImportError as e:
        raise RecordingError(f"{doing} needs h5py, which is not installed: install the package with its "
                             f"recording extra (pip install \"ircam[recording]\") or h5py itself (Debian: "
                             f"python3-h5py)") from e
    return h5py


# What the failures of h5py's reads of a damaged file raise.
_H5PY_ERRORS = (OSError, KeyError, ValueError, TypeError, RuntimeError)


def _text(value):
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)


def _element(dtype, kind, size):
    """Whether dtype is a plain number of that numpy kind and size (either byte order)."""
    return dtype.kind == kind and dtype.itemsize == size and dtype.fields is None and dtype.subdtype is None


def _fits_field(dtype, field, kind):
    """Whether the compound dtype has field of kind ("name", "points" or a numpy kind and size)."""
    if dtype.fields is None or field not in dtype.fields:
        return False
    stored = dtype.fields[field][0]
    if kind == "name":
        return stored.kind == "S" and stored.fields is None
    if kind == "points":
        return (stored.subdtype is not None and stored.subdtype[1] == (MAX_POINTS, 2)
                and _element(stored.subdtype[0], "f", 4))
    return _element(stored, kind[0], int(kind[1:]))


def _name(value):
    return bytes(value).split(b"\0", 1)[0].decode("utf-8", "replace")


def _code(names, value):
    """The name of a code, or the code itself where it has none (a writer newer than this reader)."""
    value = int(value)
    return names[value] if 0 <= value < len(names) else value


def _level(value):
    """A level as Python gives it: None for NaN (no pre-alarm)."""
    value = float(value)
    return None if math.isnan(value) else value


class Recording:
    """A recording opened for reading; a context manager (close() releases the file).

    Needs h5py (the package's recording extra, ``pip install
    "ircam[recording]"``); without it RecordingError says so. len() is the
    number of frames. Every dataset and attribute is checked against the layout of
    docs/recording.md (its kind of link, rank, extent, type and storage)
    before it is read, and the values read at the open must fit in the
    file's size; a file that does not fit, or whose data HDF5 cannot read,
    raises RecordingError naming the dataset or attribute, at the open or
    at the read of the frame or table row.

    Parameters
    ----------
    path : str or os.PathLike
        The file.

    Raises
    ------
    RecordingError
        When the file is missing, not HDF5, damaged, not a recording or of
        a newer format, or h5py is not installed.

    Attributes
    ----------
    path : str
    metadata : dict
        The root attributes.
    frame_numbers, timestamps_ns, lut_index : numpy.ndarray
        One value per frame: the library's frame number, its timestamp and
        the row of the temperature table it was taken under.
    measurement_version : int
        1 where the file keeps the measurement, 0 where it keeps none.
    regions : list of dict
        In the order the camera had them: a region's name, shape ("point",
        "line", "rectangle", "ellipse", "polygon"), points (numpy.float32
        (count, 2)) and object_parameters (a dict of ObjectParameters'
        fields, None: the camera's); Region.make(**region) makes one.
    alarm_rules : list of dict
        The keywords of Rule (its region and other_region index regions;
        pre_alarm None: none); Rule(**rule) makes one.
    alarm_events : numpy.ndarray of EVENT_DTYPE
        In the order they came.
    room_gray : numpy.ndarray of numpy.uint16, or None
        The room reference of each frame's statistics (None without them).

    Examples
    --------
    >>> with ircam.Recording("run.h5") as rec:  # doctest: +SKIP
    ...     celsius = rec.temperatures(0)       # numpy.float32 (640, 512)
    """

    def __init__(self, path: PathLike) -> None:
        self._h5py = h5py = import_h5py("reading recordings")
        self.path = str(path)
        try:
            with open(self.path, "rb") as probe:
                signature = probe.read(8)
        except OSError as e:
            raise RecordingError(f"{self.path}: {e.strerror}") from e
        if signature != b"\x89HDF\r\n\x1a\n" and not h5py.is_hdf5(self.path):
            raise RecordingError(f"{self.path}: not an HDF5 file")
        try:
            self._file = h5py.File(self.path, "r")
        except OSError as e:
            raise RecordingError(f"{self.path}: cannot open the HDF5 file (truncated or damaged?): {e}") from e
        try:
            self._check()
        except Exception:
            self._file.close()
            raise

    def _damaged(self, why):
        return RecordingError(f"{self.path}: damaged recording: {why}")

    def _attribute(self, name, kind):
        """Root attribute `name` checked to be `kind` ("string", "float", "block" or the (low, high) range
        of an integer) and read; None where the file has none."""
        attrs = self._file.attrs
        try:
            if name not in attrs:
                return None
            attribute = attrs.get_id(name)
            dtype, shape = attribute.dtype, attribute.shape
        except _H5PY_ERRORS as e:
            raise self._damaged(f"the attribute {name} cannot be read ({e})") from e
        if kind == "block":
            if not (_element(dtype, "u", 1) and shape == (PARAMETER_BLOCK_BYTES,)):
                raise self._damaged(f"the attribute {name} is not {PARAMETER_BLOCK_BYTES} bytes (uint8)")
        elif shape != ():
            raise self._damaged(f"the attribute {name} is not a single value")
        elif kind == "string":
            if self._h5py.check_string_dtype(dtype) is None:
                raise self._damaged(f"the attribute {name} is not a string")
        elif kind == "float":
            if dtype.kind != "f" or dtype.fields is not None:
                raise self._damaged(f"the attribute {name} is not a floating-point number")
        elif dtype.kind not in "iu" or dtype.fields is not None:
            raise self._damaged(f"the attribute {name} is not an integer")
        try:
            value = attrs[name]
        except _H5PY_ERRORS as e:
            raise self._damaged(f"the attribute {name} cannot be read ({e})") from e
        if kind == "block":
            return np.asarray(value, dtype=np.uint8).tobytes()
        if kind == "string":
            return _text(value)
        if kind == "float":
            return float(value)
        low, high = kind
        value = int(value)
        if not low <= value <= high:
            raise self._damaged(f"the attribute {name} is {value}, outside {low} to {high}")
        return value

    def _dataset(self, name, required=True):
        """Dataset /name, checked to be one of this file (a hard link, with its data in this file) whose
        chunks can be read; None where it is absent and not required."""
        f = self._file
        try:
            link = f.get(name, getlink=True)
            if link is None:
                if required:
                    raise self._damaged(f"no /{name} dataset")
                return None
            if not isinstance(link, self._h5py.HardLink):
                raise self._damaged(f"/{name} is a link to elsewhere, not a dataset")
            dataset = f[name]
            if not isinstance(dataset, self._h5py.Dataset):
                raise self._damaged(f"/{name} is not a dataset")
            dtype, shape, chunks = dataset.dtype, dataset.shape, dataset.chunks
            plist = dataset.id.get_create_plist()
            if dataset.is_virtual or plist.get_external_count():
                raise self._damaged(f"/{name} keeps its data in other files")
            for i in range(plist.get_nfilters()):
                code = plist.get_filter(i)[0]
                if not self._h5py.h5z.filter_avail(code):
                    raise self._damaged(f"/{name} needs HDF5 filter {code}, which this HDF5 does not have")
        except _H5PY_ERRORS as e:
            raise self._damaged(f"/{name} cannot be read ({e})") from e
        if shape is None:
            raise self._damaged(f"/{name} holds no values (an empty dataspace)")
        if chunks is not None and math.prod(chunks) * dtype.itemsize > _MAX_CHUNK_BYTES:
            raise self._damaged(f"/{name} has chunks of {chunks}, larger than {_MAX_CHUNK_BYTES} bytes")
        return dataset

    def _read_whole(self, name, dataset, count=None):
        """Dataset /name read whole, or its first count values."""
        try:
            return dataset[()] if count is None else dataset[:count]
        except _H5PY_ERRORS as e:
            raise self._damaged(f"/{name} cannot be read ({e})") from e

    def _check(self):
        f = self._file
        if self._attribute("format", "string") != FORMAT_NAME:
            raise RecordingError(f'{self.path}: not an ircam recording (no format attribute "{FORMAT_NAME}")')
        version = self._attribute("format_version", (-2**31, 2**31 - 1))
        if version is None or version < 1:
            raise RecordingError(f"{self.path}: the recording has no valid format_version attribute")
        if version > FORMAT_VERSION:
            raise RecordingError(f"{self.path}: recording format version {version} is newer than this "
                                 f"reader's {FORMAT_VERSION}")
        self.format_version = version

        frames, lut = self._dataset("frames"), self._dataset("temperature_lut")
        if not _element(frames.dtype, "u", 2):
            raise self._damaged(f"/frames is {frames.dtype}, not uint16")
        if len(frames.shape) != 3 or frames.shape[1:] != FRAME_SHAPE:
            raise self._damaged("/frames is not [n, 640, 512]")
        if not _element(lut.dtype, "f", 4):
            raise self._damaged(f"/temperature_lut is {lut.dtype}, not float32")
        if len(lut.shape) != 2 or lut.shape[1] != LEVELS or lut.shape[0] < 1:
            raise self._damaged("/temperature_lut is not [k, 65536]")
        n, k = frames.shape[0], lut.shape[0]
        # The per-frame values and the table conditions are read whole here:
        # a real file holds each frame's chunk and each table row (hundreds
        # of bytes even deflated), so counts whose values alone would not
        # fit in the file are claims of a damaged one, refused before
        # anything is allocated for them.
        size = f.id.get_filesize()
        if n * _PER_FRAME_BYTES > size:
            raise self._damaged(f"/frames claims {n} frames, more than a file of {size} bytes holds")
        if k * CONDITIONS_DTYPE.itemsize > size:
            raise self._damaged(f"/temperature_lut claims {k} rows, more than a file of {size} bytes holds")

        # A writer that died (end_reason still "recording") may have been cut
        # short in the middle of a flush, leaving the per-frame datasets of
        # different lengths: its frames are the ones all of them hold. A file
        # that was closed must have them equal.
        unfinished = self._attribute("end_reason", "string") == "recording"
        per_frame = {name: self._dataset(name) for name, _, _ in _PER_FRAME}
        if unfinished:
            n = min([n] + [d.shape[0] for d in per_frame.values() if len(d.shape) == 1])
        values = {}
        for name, kind, width in _PER_FRAME:
            dataset = per_frame[name]
            if not _element(dataset.dtype, kind, width):
                raise self._damaged(f"/{name} is {dataset.dtype}, not uint{8 * width}")
            if dataset.shape != (n,) and not (unfinished and len(dataset.shape) == 1):
                raise self._damaged(f"/{name} does not have one value per frame")
            values[name] = self._read_whole(name, dataset, n).astype(f"={kind}{width}", copy=False)
        self.frame_numbers, self.timestamps_ns = values["frame_number"], values["timestamp_ns"]
        self.lut_index = values["lut_index"]
        beyond = np.flatnonzero(self.lut_index >= k)
        if beyond.size:
            i = int(beyond[0])
            raise self._damaged(f"/lut_index: frame {i} refers to table row {int(self.lut_index[i])}, "
                                f"but /temperature_lut has {k}")
        self.table_conditions = self._conditions(k)

        self.metadata = {}
        for name, kind in _METADATA:
            value = self._attribute(name, kind)
            if value is not None:
                self.metadata[name] = value
        self.frames_lost = self.metadata.get("frames_lost", 0)
        self.end_reason = self.metadata.get("end_reason", "")
        self._frames, self._lut, self._n, self._k = frames, lut, n, k
        self._table_row, self._table = -1, None
        self._measurement(size, unfinished)

    def _records(self, name, fields, limit):
        """Dataset /name of records with fields, read whole; None where it is absent. At most limit rows."""
        dataset = self._dataset(name, required=False)
        if dataset is None:
            return None
        for field, kind in fields:
            if not _fits_field(dataset.dtype, field, kind):
                raise self._damaged(f"/{name} does not have the field {field} of the layout")
        if len(dataset.shape) != 1:
            raise self._damaged(f"/{name} is not one row per entry")
        if dataset.shape[0] > limit:
            raise self._damaged(f"/{name} has {dataset.shape[0]} rows, more than {limit}")
        return self._read_whole(name, dataset)

    def _per_frame_measurement(self, name, fields, columns, unfinished):
        """Per-frame dataset /name ([n] or [n, columns]) checked; None where it is absent."""
        dataset = self._dataset(name, required=False)
        if dataset is None:
            return None
        if isinstance(fields, tuple):
            fits = all(_fits_field(dataset.dtype, field, kind) for field, kind in fields)
        else:
            fits = _element(dataset.dtype, fields[0], int(fields[1:]))
        if not fits:
            raise self._damaged(f"/{name} is {dataset.dtype}, not of the layout")
        shape = (self._n,) if columns is None else (self._n, columns)
        if len(dataset.shape) != len(shape) or dataset.shape[1:] != shape[1:]:
            raise self._damaged(f"/{name} is {dataset.shape}, not {('n',) + shape[1:]}")
        if dataset.shape[0] != self._n and not unfinished:
            raise self._damaged(f"/{name} does not have one row per frame")
        return dataset

    def _measurement(self, size, unfinished):
        """The regions, rules, events and per-frame measurement, checked as the C++ reader checks them."""
        self.measurement_version = 0
        self.regions, self.alarm_rules = [], []
        self.alarm_events = np.zeros(0, EVENT_DTYPE)
        self.room_gray = None
        self._statistics = self._states = None
        version = self._attribute("measurement_version", (-2**31, 2**31 - 1))
        if version is None:
            return
        if version < 1:
            raise self._damaged(f"the attribute measurement_version is {version}, not 1 or more")
        self.measurement_version = version
        if version > MEASUREMENT_VERSION:
            return  # a newer measurement: left out, the frames read as before

        regions = self._records("regions", _REGION_FIELDS, MAX_REGIONS)
        for i, r in enumerate([] if regions is None else regions):
            shape, count = int(r["shape"]), int(r["point_count"])
            if not (0 <= shape < len(_SHAPES) and 1 <= count <= MAX_POINTS):
                raise self._damaged(f"/regions: region {i} has shape {shape} of {count} points, "
                                    "not a shape 0 to 4 of 1 to 64")
            own = bool(r["use_object_parameters"])
            self.regions.append({
                "name": _name(r["name"]), "shape": _SHAPES[shape],
                "points": np.array(r["points"][:count], dtype=np.float32),
                "object_parameters": {field: float(r[field]) for field in (
                    "emissivity", "reflected_temperature", "atmosphere_temperature",
                    "atmosphere_transmission")} if own else None,
            })
        r_count = len(self.regions)
        rules = self._records("alarm_rules", _RULE_FIELDS, MAX_REGIONS)
        for i, q in enumerate([] if rules is None else rules):
            kind, region, other = int(q["kind"]), int(q["region"]), int(q["other_region"])
            difference = kind == 1
            for named in (region, other) if difference else (region,):
                if not 0 <= named < r_count:
                    raise self._damaged(f"/alarm_rules: rule {i} names region {named}, of {r_count}")
            # The keywords of ircam.Rule: ircam.Rule(**rule) makes the rule again.
            self.alarm_rules.append({
                "kind": _code(_KINDS, kind), "region": region, "alarm": float(q["alarm_level"]),
                "quantity": _code(_QUANTITIES, q["quantity"]), "other_region": other if difference else None,
                "condition": _code(_CONDITIONS, q["condition"]), "pre_alarm": _level(q["pre_alarm_level"]),
                "hysteresis": float(q["hysteresis"]), "delay": float(q["delay_seconds"]),
                "window": float(q["window_seconds"]) if kind == 2 else None, "name": _name(q["name"]),
            })
        q_count = len(self.alarm_rules)

        events = self._dataset("alarm_events", required=False)
        if events is not None:
            for field, kind in _EVENT_FIELDS:
                if not _fits_field(events.dtype, field, kind):
                    raise self._damaged(f"/alarm_events does not have the field {field} of the layout")
            if len(events.shape) != 1:
                raise self._damaged("/alarm_events is not one row per event")
            if events.shape[0] * _EVENT_BYTES > size:
                raise self._damaged(f"/alarm_events claims {events.shape[0]} events, more than a file of "
                                    f"{size} bytes holds")
            stored = self._read_whole("alarm_events", events)
            self.alarm_events = np.zeros(events.shape[0], EVENT_DTYPE)
            for field in EVENT_DTYPE.names:
                self.alarm_events[field] = stored[field]
            wrong = np.flatnonzero((self.alarm_events["rule"] < -1) | (self.alarm_events["rule"] >= q_count))
            if wrong.size:
                i = int(wrong[0])
                raise self._damaged(f"/alarm_events: event {i} is of rule {int(self.alarm_events['rule'][i])}, "
                                    f"of {q_count}")

        room_gray = self._per_frame_measurement("room_gray", "u2", None, unfinished)
        statistics = self._per_frame_measurement("region_statistics", _STATISTICS_FIELDS, r_count, unfinished)
        states = self._per_frame_measurement("alarm_states", "u1", q_count, unfinished)
        if (room_gray is None) != (statistics is None):
            raise self._damaged("no /room_gray for the frames' /region_statistics" if room_gray is None
                                else "/room_gray without /region_statistics")
        # A writer that died may have left fewer rows of these than frames:
        # its frames are the ones every per-frame dataset holds.
        n = min([self._n] + [d.shape[0] for d in (room_gray, statistics, states) if d is not None])
        if n < self._n:
            self._n = n
            self.frame_numbers, self.timestamps_ns = self.frame_numbers[:n], self.timestamps_ns[:n]
            self.lut_index = self.lut_index[:n]
        if room_gray is not None:
            self.room_gray = self._read_whole("room_gray", room_gray, n).astype(np.uint16, copy=False)
        self._statistics, self._states = statistics, states

    def region_statistics(self, start: int = 0, stop: int | None = None) -> npt.NDArray[Any]:
        """The statistics of frames start..stop-1.

        Parameters
        ----------
        start, stop : int, optional
            As a slice of the frames.

        Returns
        -------
        numpy.ndarray of STATISTICS_DTYPE
            Of shape (count, regions): degrees Celsius, positions in pixels
            of the turned frame.

        Raises
        ------
        RecordingError
            When the recording keeps no statistics, or they cannot be read.
        """
        if self._statistics is None:
            raise RecordingError(f"{self.path}: the recording keeps no region statistics")
        start, stop, _ = slice(start, stop).indices(self._n)
        try:
            stored = self._statistics[start:max(start, stop)]
        except _H5PY_ERRORS as e:
            raise self._damaged(f"/region_statistics: frames {start} to {stop} cannot be read ({e})") from e
        out = np.zeros(stored.shape, STATISTICS_DTYPE)
        for field in STATISTICS_DTYPE.names or ():
            out[field] = stored[field]
        return out

    def alarm_states(self, start: int = 0, stop: int | None = None) -> npt.NDArray[np.uint8]:
        """Each rule's state after frames start..stop-1.

        Parameters
        ----------
        start, stop : int, optional
            As a slice of the frames.

        Returns
        -------
        numpy.ndarray of numpy.uint8
            Of shape (count, rules): 0 normal, 1 pre-alarm, 2 alarm.

        Raises
        ------
        RecordingError
            When the recording keeps no alarm states, or they cannot be read.
        """
        if self._states is None:
            raise RecordingError(f"{self.path}: the recording keeps no alarm states")
        start, stop, _ = slice(start, stop).indices(self._n)
        try:
            return self._states[start:max(start, stop)].astype(np.uint8, copy=False)
        except _H5PY_ERRORS as e:
            raise self._damaged(f"/alarm_states: frames {start} to {stop} cannot be read ({e})") from e

    def _conditions(self, k):
        """/lut_conditions as CONDITIONS_DTYPE, one row per table row; None where the file has none."""
        dataset = self._dataset("lut_conditions", required=False)
        if dataset is None:
            return None
        fields = dataset.dtype.fields or {}
        if set(fields) != set(CONDITIONS_DTYPE.names):
            raise self._damaged("/lut_conditions does not have the fields " + ", ".join(CONDITIONS_DTYPE.names))
        for name in CONDITIONS_DTYPE.names:
            stored, wanted = fields[name][0], CONDITIONS_DTYPE.fields[name][0]
            if wanted.subdtype is not None:
                fits = (stored.subdtype is not None and stored.subdtype[1] == wanted.subdtype[1]
                        and _element(stored.subdtype[0], wanted.subdtype[0].kind, wanted.subdtype[0].itemsize))
            else:
                fits = _element(stored, wanted.kind, wanted.itemsize)
            if not fits:
                raise self._damaged(f"/lut_conditions: the field {name} is {stored}, not {wanted}")
        if dataset.shape != (k,):
            raise self._damaged("/lut_conditions does not have one row per /temperature_lut row")
        stored = self._read_whole("lut_conditions", dataset)
        rows = np.zeros(k, CONDITIONS_DTYPE)
        for name in CONDITIONS_DTYPE.names:
            rows[name] = stored[name]
        return rows

    def __len__(self) -> int:
        return self._n

    @property
    def tables(self) -> int:
        """The number of temperature-table rows."""
        return self._k

    def frame(self, i: int) -> npt.NDArray[np.uint16]:
        """Frame i.

        Parameters
        ----------
        i : int
            From 0; a negative one counts from the end.

        Returns
        -------
        numpy.ndarray of numpy.uint16
            Of shape (640, 512).

        Raises
        ------
        IndexError
            Outside the recording.
        RecordingError
            When the frame cannot be read.
        """
        i = self._index(i, self._n, "frame")
        try:
            return self._frames[i].astype(np.uint16, copy=False)
        except _H5PY_ERRORS as e:
            raise self._damaged(f"/frames: frame {i} cannot be read ({e})") from e

    def frames(self, start: int = 0, stop: int | None = None) -> npt.NDArray[np.uint16]:
        """Frames start..stop-1 as one array.

        Parameters
        ----------
        start, stop : int, optional
            As a slice of the frames.

        Returns
        -------
        numpy.ndarray of numpy.uint16
            Of shape (count, 640, 512).

        Raises
        ------
        RecordingError
            When the frames cannot be read.
        """
        # Within the frames the file has whole: an unfinished file's /frames
        # may hold more than its per-frame datasets.
        start, stop, _ = slice(start, stop).indices(self._n)
        try:
            return self._frames[start:max(start, stop)].astype(np.uint16, copy=False)
        except _H5PY_ERRORS as e:
            raise self._damaged(f"/frames: frames {start} to {stop} cannot be read ({e})") from e

    def table(self, row: int) -> npt.NDArray[np.float32]:
        """A row of the temperature table: the temperature of every gray level.

        Parameters
        ----------
        row : int
            From 0; a negative one counts from the end.

        Returns
        -------
        numpy.ndarray of numpy.float32
            Of shape (65536,), degrees Celsius.

        Raises
        ------
        IndexError
            Outside the table.
        RecordingError
            When the row cannot be read.
        """
        row = self._index(row, self._k, "table row")
        if row != self._table_row:
            try:
                self._table = self._lut[row].astype(np.float32, copy=False)
            except _H5PY_ERRORS as e:
                raise self._damaged(f"/temperature_lut: row {row} cannot be read ({e})") from e
            self._table_row = row
        return self._table

    def temperatures(self, i: int) -> npt.NDArray[np.float32]:
        """The temperatures of frame i, from its table row.

        Parameters
        ----------
        i : int
            From 0; a negative one counts from the end.

        Returns
        -------
        numpy.ndarray of numpy.float32
            Of shape (640, 512), degrees Celsius.
        """
        frame = self.frame(i)
        return self.table(int(self.lut_index[i]))[frame]

    @staticmethod
    def _index(i, count, what):
        """i as an index from 0 (negative ones count from the end); IndexError outside the recording."""
        i = operator.index(i)
        if not -count <= i < count:
            raise IndexError(f"{what} {i} is not in the recording (0 to {count - 1})")
        return i % count

    def close(self) -> None:
        """Closes the file."""
        self._file.close()

    def __enter__(self) -> Recording:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
