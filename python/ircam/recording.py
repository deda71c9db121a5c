"""Recordings of a camera in the ircam HDF5 format (docs/recording.md).

Needs numpy and h5py only: no library, camera or calibration files.

    rec = ircam.Recording("run.h5")
    celsius = rec.temperatures(0)     # numpy.float32 (640, 512)
"""

import numpy as np

FORMAT_NAME = "ircam-recording"
FORMAT_VERSION = 1
FRAME_SHAPE = (640, 512)
LEVELS = 65536

_METADATA = (
    "start_time_utc", "camera_address", "camera_number", "calibration_kind", "calibration_files",
    "calibration_ambient", "library_version", "room_temperature", "room_gray", "emissivity",
    "reflected_temperature", "atmosphere_temperature", "atmosphere_transmission", "frames_lost", "end_reason",
)


class RecordingError(Exception):
    """A recording cannot be read (the file is missing, not HDF5, cut short, not a recording, or of a
    newer format), or could not be written: then `result` is the RecordingResult of the recording,
    whose file holds the frames written before the failure (None otherwise)."""

    def __init__(self, message, result=None):
        super().__init__(message)
        self.result = result


def _text(value):
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else value


class Recording:
    """A recording opened for reading; a context manager (close() releases the file).

    frame_numbers, timestamps_ns and lut_index are numpy arrays of one value
    per frame; metadata a dict of the root attributes; len() the number of
    frames.
    """

    def __init__(self, path):
        try:
            import h5py
        except ImportError as e:  # pragma: no cover - depends on the machine
            raise RecordingError("reading recordings needs h5py (Debian: python3-h5py)") from e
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

    def _check(self):
        f = self._file
        if _text(f.attrs.get("format")) != FORMAT_NAME:
            raise RecordingError(f'{self.path}: not an ircam recording (no format attribute "{FORMAT_NAME}")')
        version = int(f.attrs.get("format_version", 0))
        if version < 1:
            raise RecordingError(f"{self.path}: the recording has no valid format_version attribute")
        if version > FORMAT_VERSION:
            raise RecordingError(f"{self.path}: recording format version {version} is newer than this "
                                 f"reader's {FORMAT_VERSION}")
        self.format_version = version
        for name in ("frames", "temperature_lut", "frame_number", "timestamp_ns", "lut_index"):
            if name not in f:
                raise RecordingError(f"{self.path}: damaged recording: no /{name} dataset")
        frames, lut = f["frames"], f["temperature_lut"]
        if frames.ndim != 3 or frames.shape[1:] != FRAME_SHAPE:
            raise RecordingError(f"{self.path}: damaged recording: /frames is not [n, 640, 512]")
        if lut.ndim != 2 or lut.shape[1] != LEVELS or lut.shape[0] < 1:
            raise RecordingError(f"{self.path}: damaged recording: /temperature_lut is not [k, 65536]")
        n = frames.shape[0]
        # A writer that died (end_reason still "recording") may have been cut short in the middle of a
        # flush, leaving the per-frame datasets of different lengths: its frames are the ones all of them
        # hold. A file that was closed must have them equal.
        unfinished = _text(f.attrs.get("end_reason")) == "recording"
        if unfinished:
            shapes = [getattr(f[name], "shape", None) for name in ("frame_number", "timestamp_ns", "lut_index")]
            n = min([n] + [shape[0] for shape in shapes if shape is not None and len(shape) == 1])
        self._frame_count = n
        rows = slice(0, n) if unfinished else ()
        try:
            self.frame_numbers = f["frame_number"][rows]
            self.timestamps_ns = f["timestamp_ns"][rows]
            self.lut_index = f["lut_index"][rows]
        except OSError as e:
            raise RecordingError(f"{self.path}: damaged recording: {e}") from e
        for name, values in (("frame_number", self.frame_numbers), ("timestamp_ns", self.timestamps_ns),
                             ("lut_index", self.lut_index)):
            if values.shape != (n,):
                raise RecordingError(f"{self.path}: damaged recording: /{name} does not have one value per frame")
        if n and int(self.lut_index.max()) >= lut.shape[0]:
            raise RecordingError(f"{self.path}: damaged recording: a frame refers to a missing table row")
        self.metadata = {name: _text(f.attrs[name]) for name in _METADATA if name in f.attrs}
        for name in ("calibration_ambient", "room_temperature", "emissivity", "reflected_temperature",
                     "atmosphere_temperature", "atmosphere_transmission"):
            if name in self.metadata:
                self.metadata[name] = float(self.metadata[name])
        for name in ("room_gray", "frames_lost"):
            if name in self.metadata:
                self.metadata[name] = int(self.metadata[name])
        if "parameter_block" in f.attrs:
            self.metadata["parameter_block"] = bytes(np.asarray(f.attrs["parameter_block"], dtype=np.uint8))
        self.frames_lost = self.metadata.get("frames_lost", 0)
        self.end_reason = self.metadata.get("end_reason", "")
        self.table_conditions = f["lut_conditions"][()] if "lut_conditions" in f else None
        self._table_row, self._table = -1, None

    def __len__(self):
        return int(self._frame_count)

    @property
    def tables(self):
        """The number of temperature-table rows."""
        return int(self._file["temperature_lut"].shape[0])

    def frame(self, i):
        """Frame i: numpy.uint16 (640, 512)."""
        n = len(self)
        if not -n <= i < n:
            raise IndexError(f"frame {i} is not in the recording (0 to {n - 1})")
        return self._file["frames"][i]

    def frames(self, start=0, stop=None):
        """Frames start..stop-1 as one numpy.uint16 array (count, 640, 512)."""
        start, stop, _ = slice(start, stop).indices(len(self))
        return self._file["frames"][start:max(start, stop)]

    def table(self, row):
        """Temperature-table row: numpy.float32 (65536,), the temperature of every gray level."""
        if row != self._table_row:
            self._table = self._file["temperature_lut"][row]
            self._table_row = row
        return self._table

    def temperatures(self, i):
        """The temperatures of frame i in degrees C: numpy.float32 (640, 512), from its table row."""
        frame = self.frame(i)
        return self.table(int(self.lut_index[i]))[frame]

    def close(self):
        self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
