"""The exceptions and warnings of the package.

Every failed call of the library raises an IrcamError (or one of its
subclasses), with the export that failed and what it returned;
LibraryError is an OSError (the library file could not be loaded) and
RecordingError is about a recording's file. All of them are also
reachable as ircam.<Name>.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from ._recorder import RecordingResult


class IrcamError(Exception):
    """A call of the library failed; the message says why.

    Parameters
    ----------
    reason : str
        Why, in words: the message.
    function : str, optional
        The export that failed.
    result : int, optional
        What it returned (the library's IRCAM_E_* code).

    Attributes
    ----------
    reason, function, result
        As given.
    """

    def __init__(self, reason: str, function: str | None = None, result: int | None = None) -> None:
        super().__init__(reason)
        self.reason = reason
        self.function = function
        self.result = result


class OpenError(IrcamError):
    """IrcamOpen did not open the camera."""


class FrameTimeout(IrcamError, TimeoutError):
    """No frame arrived in time.

    Attributes
    ----------
    recording : RecordingResult or None
        From Camera.record(): the recording, closed with the frames before
        the wait; None otherwise.
    """

    recording: RecordingResult | None = None


class CalibrationTimeout(IrcamError, TimeoutError):
    """A lens-cap calibration did not finish in time."""


class CalibrationMissing(IrcamError):
    """No calibration set is loaded, and the Camera requires one (require_calibration=True)."""


class CalibrationWarning(UserWarning):
    """No calibration set is loaded: every pixel corrects to 0, the temperatures mean nothing."""


class RegionError(IrcamError, ValueError):
    """The library refused a region (or a set of regions); the message says which and why.

    Attributes
    ----------
    index : int or None
        The region's position in the list given; None where the list as a
        whole was refused.
    region : Region or None
        That region.
    function, result
        The library's call and what it returned.
    """

    def __init__(self, reason: str, function: str | None = None, result: int | None = None,
                 index: int | None = None, region: Any = None) -> None:
        super().__init__(reason, function, result)
        self.index = index
        self.region = region


class RuleError(IrcamError, ValueError):
    """The library refused an alarm rule (or the rules as a whole); the message says which and why.

    Attributes
    ----------
    index : int or None
        The rule's position in the list given; None for the list as a whole.
    rule : Rule or None
        That rule.
    function, result
        The library's call and what it returned.
    """

    def __init__(self, reason: str, function: str | None = None, result: int | None = None,
                 index: int | None = None, rule: Any = None) -> None:
        super().__init__(reason, function, result)
        self.index = index
        self.rule = rule


class RecordingError(Exception):
    """A recording cannot be read, or could not be written.

    Read: the file is missing, not HDF5, cut short, not a recording, of a
    newer format, or has a dataset or attribute that does not fit the
    layout; or h5py is not installed. Written: a write failed (a full disk),
    the file could not be made, or h5py is not installed.

    Attributes
    ----------
    result : RecordingResult or None
        Of a recording whose write failed: its file holds the frames written
        before the failure. None otherwise.
    """

    def __init__(self, message: str, result: RecordingResult | None = None) -> None:
        super().__init__(message)
        self.result = result


class LibraryError(OSError):
    """The library file could not be loaded or lacks an export."""
