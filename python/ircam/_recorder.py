"""Writing recordings in the ircam HDF5 format (docs/recording.md) from a Camera.

The layout is the one the C++ tools write (tools/record/recording.cpp): the
same datasets, types, chunks, filters and attributes, so that every reader
of either opens the other's files.

Two threads share the work:

- the camera's delivery thread (`Recorder._on_frame`, called by the
  Camera's frame callback) checks the conditions of the conversion, makes a
  new temperature table with the library's own map when they changed, and
  copies the frame into a free buffer of a bounded ring; with no buffer
  free the frame is dropped and counted. It never touches the file.
- the writer thread (`_Writer._run`) empties the ring into the file. It
  shuffles and deflates each frame itself (numpy and zlib let other threads
  run meanwhile) and hands HDF5 the finished chunk, so the interpreter lock
  is held only for the short HDF5 calls, not for the compression: the
  delivery thread is not kept waiting for the disk.
"""

from __future__ import annotations

import ctypes
import dataclasses
import datetime
import errno
import math
import os
import shutil
import re
import struct
import threading
import time
import zlib
from typing import TYPE_CHECKING

import numpy as np

from . import _native
from .errors import RecordingError
from .recording import CONDITIONS_DTYPE, FORMAT_NAME, FORMAT_VERSION, LEVELS, PARAMETER_BLOCK_BYTES, import_h5py

from .values import PathLike

if TYPE_CHECKING:
    from .camera import Camera

ROWS, COLUMNS = _native.ROTATED_HEIGHT, _native.ROTATED_WIDTH
FRAME_BYTES = ROWS * COLUMNS * 2
DEFAULT_DEFLATE_LEVEL = 1  # chosen by measurement (docs/recording.md)
TABLE_DEFLATE_LEVEL = 4
DEFAULT_QUEUE_FRAMES = 32
_SMALL_CHUNK = 1024  # per-frame datasets
# Room left on the disk after a chunk for the file's own records (indexes,
# the per-frame datasets, the attributes written at the close).
_DISK_RESERVE = 1 << 20
# HDF5 keeps each dataset's length and chunk index in memory until the file
# is flushed: a writer that dies before closing the file loses every row
# since the last flush. So the rows reach the disk (flushed and synced) at
# most this many seconds after they were written, as the C++ writer's do.
_FLUSH_INTERVAL = 1.0
_CONDITIONS_CHUNK = 16

_CALIBRATION_KINDS = {0: "none", 1: "file", 2: "interpolated", 3: "default"}


@dataclasses.dataclass(frozen=True)
class Conditions:
    """What a temperature-table row is made under."""

    parameter_block: bytes
    room_temperature: float
    room_gray: int
    emissivity: float
    reflected_temperature: float
    atmosphere_temperature: float
    atmosphere_transmission: float

    def key(self):
        """The conditions as bytes: equal keys, equal tables (floats compared bit for bit)."""
        return struct.pack("<fHffff", self.room_temperature, self.room_gray, self.emissivity,
                           self.reflected_temperature, self.atmosphere_temperature,
                           self.atmosphere_transmission) + self.parameter_block

    def record(self):
        row = np.zeros((), CONDITIONS_DTYPE)
        for name in CONDITIONS_DTYPE.names[:-1]:
            row[name] = getattr(self, name)
        row["parameter_block"] = np.frombuffer(self.parameter_block, np.uint8)
        return row


@dataclasses.dataclass(frozen=True)
class RecordingResult:
    """How a recording went.

    Attributes
    ----------
    path : str
        The file.
    frames_written : int
        Frames in the file.
    frames_lost : int
        Frames the writer had to drop (its queue was full: the disk did not
        keep up; or they were queued when a write failed), as the file's
        frames_lost attribute says.
    tables : int
        Rows of the temperature table.
    failed : bool
        A write failed: the file holds the frames before it.
    end_reason : str
        "stopped", "recording" while it runs, or the message of the failure
        (the file's end_reason).
    """

    path: str
    frames_written: int
    frames_lost: int
    tables: int
    failed: bool
    end_reason: str


def utc_now_iso8601():
    """The current time as the start_time_utc attribute holds it: 2024-05-01T12:00:00.123Z."""
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}Z"


def _filtered(array, level):
    """A chunk as HDF5's shuffle and deflate filters store it: the bytes of each
    element position together (all first bytes, then all second ...), then zlib."""
    size = array.dtype.itemsize
    shuffled = np.ascontiguousarray(array.reshape(-1).view(np.uint8).reshape(-1, size).T)
    return zlib.compress(shuffled, level)


class _Writer:
    """The file and the writer thread for frames of any source (the counterpart
    of the C++ RecordingWriter). add_table/add_frame from one producer thread."""

    # For tests: a writer made while these are set writes nothing until it
    # finishes (a disk that does not keep up), or fails at the write of that
    # frame (0-based) as a full disk would.
    hold_for_test = False
    fail_at_frame_for_test = None

    def __init__(self, path, metadata, conditions, levels, queue_frames=DEFAULT_QUEUE_FRAMES,
                 deflate_level=DEFAULT_DEFLATE_LEVEL):
        h5py = import_h5py("writing recordings")
        if not 0 <= int(deflate_level) <= 9:
            raise ValueError(f"deflate level {deflate_level!r} is not 0 to 9")
        if int(queue_frames) < 1:
            raise ValueError("the recording's queue needs room for at least one frame")
        self.path = str(path)
        self._h5py = h5py
        self._deflate = int(deflate_level)
        self._fail_at = self.fail_at_frame_for_test
        self._folder = os.path.dirname(os.path.abspath(self.path))
        try:
            # No chunk cache: each row is written by the call that writes it,
            # so a failed write is that row's and the rows before are on disk.
            self._file = h5py.File(self.path, "w", libver=("v108", "latest"), rdcc_nbytes=0, rdcc_w0=1.0)
        except (OSError, ValueError) as e:
            raise RecordingError(f"cannot create {self.path}: {e}") from e
        try:
            self._create(metadata, conditions, levels)
        except Exception as e:
            self._file.close()
            raise RecordingError(f"cannot write {self.path}: {e}") from e

        # The ring of frame buffers: the producer fills slots[head], the
        # writer empties slots[tail]; the lock guards the counts and the
        # pending tables, never a disk write.
        self._slots = [np.empty((ROWS, COLUMNS), np.uint16) for _ in range(int(queue_frames))]
        self._meta = [(0, 0, 0)] * len(self._slots)  # frame number, timestamp, table row
        self._head = 0
        self._tail = 0
        self._queued = 0
        self._pending_tables = []
        self._finishing = False
        self._stopped = False
        self._held = self.hold_for_test
        self._lock = threading.Lock()
        self._wake = threading.Condition(self._lock)
        self._last_key = conditions.key()  # producer's
        self._tables_added = 1             # producer's
        self._written = 0
        self._dropped = 0
        self._tables = 1
        self._failed = False
        self._message = ""
        self._finished = None
        self._thread = threading.Thread(target=self._run, name=f"ircam recording {self.path}", daemon=True)
        self._thread.start()

    # ---- the file ---------------------------------------------------------------
    def _growing(self, name, type_id, row, chunk_rows, deflate):
        h5d, h5p, h5s = self._h5py.h5d, self._h5py.h5p, self._h5py.h5s
        space = h5s.create_simple((0,) + row, (h5s.UNLIMITED,) + row)
        dcpl = h5p.create(h5p.DATASET_CREATE)
        dcpl.set_chunk((chunk_rows,) + row)
        if deflate > 0:
            dcpl.set_shuffle()
            dcpl.set_deflate(deflate)
        return self._h5py.Dataset(h5d.create(self._file.id, name.encode("ascii"), type_id, space, dcpl=dcpl))

    def _create(self, metadata, conditions, levels):
        h5t = self._h5py.h5t
        self._frames = self._growing("frames", h5t.STD_U16LE, (ROWS, COLUMNS), 1, self._deflate)
        self._frame_number = self._growing("frame_number", h5t.STD_U64LE, (), _SMALL_CHUNK, 0)
        self._timestamp = self._growing("timestamp_ns", h5t.STD_U64LE, (), _SMALL_CHUNK, 0)
        self._lut_index = self._growing("lut_index", h5t.STD_U32LE, (), _SMALL_CHUNK, 0)
        self._lut = self._growing("temperature_lut", h5t.IEEE_F32LE, (LEVELS,), 1, TABLE_DEFLATE_LEVEL)
        self._lut_conditions = self._growing("lut_conditions", h5t.py_create(CONDITIONS_DTYPE), (),
                                             _CONDITIONS_CHUNK, 0)
        a = self._file.attrs
        a["format"] = FORMAT_NAME
        a.create("format_version", np.int32(FORMAT_VERSION))
        a["start_time_utc"] = metadata.get("start_time_utc") or utc_now_iso8601()
        for name in ("camera_address", "camera_number", "calibration_kind", "calibration_files",
                     "library_version"):
            a[name] = str(metadata.get(name, ""))
        a.create("calibration_ambient", np.float32(metadata.get("calibration_ambient", 0.0)))
        a.create("parameter_block", np.frombuffer(conditions.parameter_block, np.uint8))
        a.create("room_temperature", np.float32(conditions.room_temperature))
        a.create("room_gray", np.uint16(conditions.room_gray))
        for name in ("emissivity", "reflected_temperature", "atmosphere_temperature", "atmosphere_transmission"):
            a.create(name, np.float32(getattr(conditions, name)))
        a.create("frames_lost", np.uint64(0))
        a["end_reason"] = "recording"
        self._write_table(0, conditions, levels)
        self._sync()

    def _sync(self):
        """HDF5's metadata written and the file put on the disk (the system's cache would lose it to a
        power cut)."""
        self._file.flush()
        if self._file.driver == "sec2":
            os.fsync(self._file.id.get_vfd_handle())

    def _synced(self, written):
        """The writer thread's _sync: False, with the recording failed after `written` frames, when it
        failed. Called without the lock, which _fail takes."""
        try:
            self._sync()
        except Exception as e:
            self._fail(written, e)
            return False
        return True

    def _append(self, dataset, n, value):
        dataset.resize(n + 1, axis=0)
        dataset[n] = value

    def _room_for(self, chunk):
        """Refuses a chunk the disk has no room for, before the file is touched: HDF5 cannot
        take back a chunk whose write failed half way, so a full disk is met here."""
        try:
            free = shutil.disk_usage(self._folder).free
        except OSError:
            return  # the write itself will tell
        if free < len(chunk) + _DISK_RESERVE:
            raise OSError(errno.ENOSPC, f"{os.strerror(errno.ENOSPC)} ({free} bytes free)")

    def _write_table(self, row, conditions, levels):
        chunk = _filtered(np.asarray(levels, np.float32), TABLE_DEFLATE_LEVEL)
        self._room_for(chunk)
        self._lut.resize(row + 1, axis=0)
        self._lut.id.write_direct_chunk((row, 0), chunk)
        self._append(self._lut_conditions, row, conditions.record())

    def _write_frame(self, n, pixels, frame_number, timestamp_ns, table):
        if n == self._fail_at:
            raise OSError(28, "No space left on device (injected)")
        chunk = _filtered(pixels, self._deflate) if self._deflate > 0 else pixels.tobytes()
        self._room_for(chunk)
        self._frames.resize(n + 1, axis=0)
        self._frames.id.write_direct_chunk((n, 0, 0), chunk)
        self._append(self._frame_number, n, np.uint64(frame_number))
        self._append(self._timestamp, n, np.uint64(timestamp_ns))
        self._append(self._lut_index, n, np.uint32(table))

    def _fail(self, written, error):
        # The file keeps the frames before the failed one.
        for dataset in (self._frames, self._frame_number, self._timestamp, self._lut_index):
            try:
                dataset.resize(written, axis=0)
            except Exception:
                pass
        why = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        # HDF5's text of a failed system call carries the system's among many
        # figures: "... errno = 28, error message = 'No space left on device', ...".
        quoted = re.search(r"error message = '([^']*)'", why)
        if quoted:
            why = quoted.group(1)
        with self._lock:
            self._failed = True
            self._message = (f"recording ended: writing {self.path} failed after {written} frames ({why}); "
                             "the file holds those frames")
            self._stopped = True
            self._dropped += self._queued  # what was waiting is lost too
            self._queued = 0

    def _run(self):
        written, tables = 0, 1
        flush_due = None  # when the first row not yet flushed is due on the disk
        while True:
            with self._wake:
                ready = lambda: not self._held and (self._queued or self._pending_tables or self._finishing)
                # Rows not yet flushed bound the wait: with no new frame they
                # reach the disk on time all the same (the flush itself comes
                # after the lock, which never waits for the disk).
                due = False
                if flush_due is not None and not self._held:
                    due = not self._wake.wait_for(ready, max(0.0, flush_due - time.monotonic()))
                else:
                    self._wake.wait_for(ready)
                if not due:
                    new_tables, self._pending_tables = self._pending_tables, []
                    available = self._queued
                    if not available and not new_tables and self._finishing:
                        return
            if due:
                flush_due = None
                if not self._synced(written):
                    return
                continue
            for conditions, levels in new_tables:
                try:
                    self._write_table(tables, conditions, levels)
                except Exception as e:
                    self._fail(written, e)
                    return
                tables += 1
                flush_due = flush_due or time.monotonic() + _FLUSH_INTERVAL
                with self._lock:
                    self._tables = tables
            for _ in range(available):
                frame_number, timestamp_ns, table = self._meta[self._tail]
                try:
                    self._write_frame(written, self._slots[self._tail], frame_number, timestamp_ns, table)
                except Exception as e:
                    with self._lock:
                        self._dropped += 1  # the frame that failed
                        self._queued -= 1
                    self._fail(written, e)
                    return
                written += 1
                self._tail = (self._tail + 1) % len(self._slots)
                with self._lock:
                    self._queued -= 1
                    self._written = written
                flush_due = flush_due or time.monotonic() + _FLUSH_INTERVAL
                if time.monotonic() >= flush_due:
                    flush_due = None
                    if not self._synced(written):
                        return

    # ---- the producer -------------------------------------------------------------
    def needs_table(self, conditions):
        return conditions.key() != self._last_key

    def add_table(self, conditions, levels):
        """A new table row for the frames after it (never dropped)."""
        self._last_key = conditions.key()
        self._tables_added += 1
        with self._wake:
            self._pending_tables.append((conditions, levels))
            self._wake.notify()

    def add_frame(self, pixels, frame_number, timestamp_ns):
        """Queues a copy of the frame (a pointer to 640 x 512 uint16) under the latest
        table row; False when it was dropped or the recording has ended."""
        with self._wake:
            if self._stopped or self._finishing:
                return False
            if self._queued == len(self._slots):
                self._dropped += 1
                return False
            # The slot at head is the producer's until it is counted as queued.
            ctypes.memmove(self._slots[self._head].ctypes.data, pixels, FRAME_BYTES)
            self._meta[self._head] = (frame_number, timestamp_ns, self._tables_added - 1)
            self._head = (self._head + 1) % len(self._slots)
            self._queued += 1
            self._wake.notify()
            return True

    @property
    def failed(self):
        return self._failed

    def result(self):
        with self._lock:
            return RecordingResult(self.path, self._written, self._dropped, self._tables, self._failed,
                                   self._message if self._failed else ("stopped" if self._finished else "recording"))

    def finish(self):
        """Writes what is queued, the final attributes, and closes the file (once); the result."""
        if self._finished is not None:
            return self._finished
        with self._wake:
            self._finishing = True
            self._held = False
            self._wake.notify_all()
        self._thread.join()
        # The thread has ended: the file is this thread's now.
        failed, message = self._failed, self._message
        try:
            self._file.attrs.create("frames_lost", np.uint64(self._dropped))
            self._file.attrs["end_reason"] = message if failed else "stopped"
            self._file.close()
        except Exception as e:
            if not failed:
                failed = True
                message = f"recording ended: closing {self.path} failed ({e})"
            try:
                self._file.close()
            except Exception:
                pass
        with self._lock:
            self._failed, self._message = failed, message
            self._finished = RecordingResult(self.path, self._written, self._dropped, self._tables, failed,
                                             message if failed else "stopped")
        return self._finished


class Recorder:
    """A recording of one open Camera under way; made by Camera.start_recording().

    It takes the camera's frames from its delivery thread, at most `frames`
    of them and for at most `seconds` (None: no limit), until stop(). stop()
    or leaving a `with` block ends it and closes the file; closing the
    Camera ends it too. status() is how it stands now.

    Attributes
    ----------
    path : str
        The file.
    """

    def __init__(self, camera: Camera, path: PathLike, frames: int | None = None, seconds: float | None = None,
                 queue_frames: int = DEFAULT_QUEUE_FRAMES, deflate_level: int = DEFAULT_DEFLATE_LEVEL) -> None:
        if frames is not None and int(frames) < 1:
            raise ValueError(f"frames={frames!r}: a recording takes at least one frame")
        if seconds is not None and not (math.isfinite(float(seconds)) and float(seconds) > 0):
            raise ValueError(f"seconds={seconds!r}: a recording lasts a positive number of seconds")
        native = camera._native
        if not native.has_object_parameters:
            raise RecordingError(f"{native.path} has no object parameters (IrcamGetObjectParameters, "
                                 "IrcamGetRoomTemperature): it is too old for recordings")
        self._camera = camera
        self._native = native
        self._handle = camera._camera("IrcamGetTemperatureMap")
        self._limit = None if frames is None else int(frames)
        self._seconds = None if seconds is None else float(seconds)
        self._levels = np.arange(LEVELS, dtype=np.uint16)
        self._params = _native.CameraParams()
        self._room = ctypes.c_float()
        self._object = _native.IrcamObjectParameters()
        self._offered = 0
        self._last_frame = time.monotonic()
        self._done = False
        self._ended = threading.Condition()
        with camera._conditions_lock:
            made = self._make_table()
        if made is None:
            raise RecordingError("the library did not convert the gray levels for the recording's table")
        conditions, table = made
        self._writer = _Writer(path, self._metadata(), conditions, table, queue_frames, deflate_level)
        self.path = self._writer.path
        self._started = time.monotonic()

    def _metadata(self):
        native, handle = self._native, self._handle
        m = {"camera_address": self._camera.address, "library_version": _decode(native.IrcamLibraryVersion())}
        number = ctypes.create_string_buffer(16)
        if native.IrcamGetCameraNumber(handle, number, len(number)) >= 0:
            m["camera_number"] = _decode(number.value)
        if native.has_calibration_status:
            status, copied = native.calibration_status(handle)
            if copied > 0:
                m["calibration_kind"] = _CALIBRATION_KINDS.get(status.source, "unknown")
                m["calibration_files"] = ",".join(_decode(status.fileName[k].value)
                                                  for k in range(max(0, min(2, status.fileCount))))
                m["calibration_ambient"] = status.ambientTemperature
        return m

    # ---- on the delivery thread (and once at the start) -----------------------------
    def _conditions(self):
        """The conditions of the camera's conversions now, or None when the library refused."""
        native, handle = self._native, self._handle
        p, room, o = self._params, self._room, self._object
        if (native.IrcamGetCameraParameters(handle, ctypes.byref(p), PARAMETER_BLOCK_BYTES) != PARAMETER_BLOCK_BYTES
                or native.IrcamGetRoomTemperature(handle, ctypes.byref(room)) != _native.OK
                or native.IrcamGetObjectParameters(handle, ctypes.byref(o), ctypes.sizeof(o)) != _native.OK):
            return None
        block = ctypes.string_at(ctypes.addressof(p), PARAMETER_BLOCK_BYTES)
        return Conditions(block, room.value, self._camera._room_gray_of(p), o.emissivity, o.reflectedTemperature,
                          o.atmosphereTemperature, o.atmosphereTransmission)

    def _make_table(self):
        """(conditions, the temperature of every level) by the library's map, with the
        conditions the same before and after it (a change while it ran makes it again)."""
        for _ in range(4):
            before = self._conditions()
            if before is None:
                return None
            table = np.empty(LEVELS, np.float32)
            converted = self._native.IrcamGetTemperatureMap(
                self._handle, self._levels.ctypes.data_as(ctypes.POINTER(ctypes.c_uint16)),
                table.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), LEVELS, before.room_gray)
            if converted != LEVELS:
                return None
            after = self._conditions()
            if after is None:
                return None
            if after.key() == before.key():
                return after, table
        return None

    def _on_frame(self, frame):
        """A frame the library handed over (IrcamFrame), from the camera's delivery thread."""
        with self._ended:
            if self._done:
                return
            if self._seconds is not None and time.monotonic() - self._started >= self._seconds:
                self._end()
                return
        # A conversion of the camera with parameters for one call holds the
        # lock while they are in force; its frames keep the camera's own.
        if self._camera._conditions_lock.acquire(blocking=False):
            try:
                now = self._conditions()
                if now is not None and self._writer.needs_table(now):
                    made = self._make_table()
                    if made is not None:
                        self._writer.add_table(*made)
            finally:
                self._camera._conditions_lock.release()
        if frame.width == COLUMNS and frame.height == ROWS and frame.pixels:
            self._writer.add_frame(frame.pixels, frame.frameNumber, frame.timestampNs)
        with self._ended:
            self._offered += 1
            self._last_frame = time.monotonic()
            if self._limit is not None and self._offered >= self._limit:
                self._end()
            self._ended.notify_all()

    def _end(self):  # with self._ended held
        self._done = True
        self._ended.notify_all()

    # ---- the host's side ---------------------------------------------------------------
    @property
    def frames_offered(self) -> int:
        """Frames the camera handed to the recording so far (written, queued or dropped)."""
        return self._offered

    def wait_frames(self, count: int, timeout: float) -> bool:
        """Waits until count frames were offered to the recording, or it ended.

        Parameters
        ----------
        count : int
        timeout : float
            Seconds to wait at most.

        Returns
        -------
        bool
            True once they were (or it ended), False after timeout seconds.
        """
        with self._ended:
            return self._ended.wait_for(lambda: self._offered >= count or self._done or self._writer.failed,
                                        timeout)

    def wait(self, no_frame_timeout: float) -> bool:
        """Waits until the recording reached its length or a write failed.

        Parameters
        ----------
        no_frame_timeout : float
            Seconds without a frame that end the wait.

        Returns
        -------
        bool
            False when no frame came for no_frame_timeout seconds first,
            True otherwise.
        """
        with self._ended:
            while True:
                if self._done or self._writer.failed:
                    return True
                now = time.monotonic()
                if self._seconds is not None and now - self._started >= self._seconds:
                    self._end()
                    return True
                if now - self._last_frame > no_frame_timeout:
                    return False
                step = no_frame_timeout - (now - self._last_frame)
                if self._seconds is not None:
                    step = min(step, self._seconds - (now - self._started))
                self._ended.wait(max(0.001, min(step, 0.25)))

    def status(self) -> RecordingResult:
        """The RecordingResult as it stands (end_reason "recording" until it ends)."""
        return self._writer.result()

    def stop(self) -> RecordingResult:
        """Ends the recording: the frames queued are written and the file closed.

        Returns
        -------
        RecordingResult
            The same on every call.
        """
        with self._ended:
            self._end()
        self._camera._detach_recorder(self)
        return self._writer.finish()

    def __enter__(self) -> Recorder:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


def _decode(raw):
    return (raw or b"").decode("cp936", errors="replace")
