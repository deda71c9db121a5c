"""Recordings of a camera in the ircam HDF5 format (docs/recording.md).

Needs numpy and h5py only: no library, camera or calibration files.

    rec = ircam.Recording("run.h5")
    celsius = rec.temperatures(0)     # numpy.float32 (640, 512)
"""

import math
import operator

import numpy as np

FORMAT_NAME = "ircam-recording"
FORMAT_VERSION = 1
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
# What the failures of h5py's reads of a damaged file raise.
_H5PY_ERRORS = (OSError, KeyError, ValueError, TypeError, RuntimeError)


class RecordingError(Exception):
    """A recording cannot be read (the file is missing, not HDF5, cut short, not a recording, of a
    newer format, or has a dataset or attribute that does not fit the layout), or could not be
    written: then `result` is the RecordingResult of the recording, whose file holds the frames
    written before the failure (None otherwise)."""

    def __init__(self, message, result=None):
        super().__init__(message)
        self.result = result


def _text(value):
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)


def _element(dtype, kind, size):
    """Whether dtype is a plain number of that numpy kind and size (either byte order)."""
    return dtype.kind == kind and dtype.itemsize == size and dtype.fields is None and dtype.subdtype is None


class Recording:
    """A recording opened for reading; a context manager (close() releases the file).

    frame_numbers, timestamps_ns and lut_index are numpy arrays of one value
    per frame; metadata a dict of the root attributes; len() the number of
    frames.

    Every dataset and attribute is checked against the layout of
    docs/recording.md (its kind of link, rank, extent, type and storage)
    before it is read, and the values read at the open must fit in the
    file's size; a file that does not fit, or whose data HDF5 cannot read,
    raises RecordingError naming the dataset or attribute, at the open or
    at the read of the frame or table row.
    """

    def __init__(self, path):
        try:
            import h5py
        except ImportError as e:  # pragma: no cover - depends on the machine
            raise RecordingError("reading recordings needs h5py (Debian: python3-h5py)") from e
        self._h5py = h5py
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

    def __len__(self):
        return self._n

    @property
    def tables(self):
        """The number of temperature-table rows."""
        return self._k

    def frame(self, i):
        """Frame i: numpy.uint16 (640, 512)."""
        i = self._index(i, self._n, "frame")
        try:
            return self._frames[i].astype(np.uint16, copy=False)
        except _H5PY_ERRORS as e:
            raise self._damaged(f"/frames: frame {i} cannot be read ({e})") from e

    def frames(self, start=0, stop=None):
        """Frames start..stop-1 as one numpy.uint16 array (count, 640, 512)."""
        # Within the frames the file has whole: an unfinished file's /frames
        # may hold more than its per-frame datasets.
        start, stop, _ = slice(start, stop).indices(self._n)
        try:
            return self._frames[start:max(start, stop)].astype(np.uint16, copy=False)
        except _H5PY_ERRORS as e:
            raise self._damaged(f"/frames: frames {start} to {stop} cannot be read ({e})") from e

    def table(self, row):
        """Temperature-table row: numpy.float32 (65536,), the temperature of every gray level."""
        row = self._index(row, self._k, "table row")
        if row != self._table_row:
            try:
                self._table = self._lut[row].astype(np.float32, copy=False)
            except _H5PY_ERRORS as e:
                raise self._damaged(f"/temperature_lut: row {row} cannot be read ({e})") from e
            self._table_row = row
        return self._table

    def temperatures(self, i):
        """The temperatures of frame i in degrees C: numpy.float32 (640, 512), from its table row."""
        frame = self.frame(i)
        return self.table(int(self.lut_index[i]))[frame]

    @staticmethod
    def _index(i, count, what):
        """i as an index from 0 (negative ones count from the end); IndexError outside the recording."""
        i = operator.index(i)
        if not -count <= i < count:
            raise IndexError(f"{what} {i} is not in the recording (0 to {count - 1})")
        return i % count

    def close(self):
        self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
