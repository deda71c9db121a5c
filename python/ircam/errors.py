"""The exceptions and warnings of the package.

Every failed call of the library raises an IrcamError (or one of its
subclasses), with the export that failed and what it returned;
LibraryError is an OSError (the library file could not be loaded) and
RecordingError is about a recording's file. All of them are also
reachable as ircam.<Name>.
"""


class IrcamError(Exception):
    """A call of the library failed; the message says why.

    function: the export that failed (or None), result: what it returned.
    """

    def __init__(self, reason, function=None, result=None):
        super().__init__(reason)
        self.reason = reason
        self.function = function
        self.result = result


class OpenError(IrcamError):
    """IrcamOpen did not open the camera."""


class FrameTimeout(IrcamError, TimeoutError):
    """No frame arrived in time."""


class CalibrationTimeout(IrcamError, TimeoutError):
    """A lens-cap calibration did not finish in time."""


class CalibrationMissing(IrcamError):
    """No calibration set is loaded, and the Camera requires one (require_calibration=True)."""


class CalibrationWarning(UserWarning):
    """No calibration set is loaded: every pixel corrects to 0, the temperatures mean nothing."""


class RegionError(IrcamError, ValueError):
    """The library refused a region (or a set of regions); the message says which and why.

    index: the region's position in the list given (None where the list as a
    whole was refused), region: that region, function and result: the
    library's call and what it returned.
    """

    def __init__(self, reason, function=None, result=None, index=None, region=None):
        super().__init__(reason, function, result)
        self.index = index
        self.region = region


class RuleError(IrcamError, ValueError):
    """The library refused an alarm rule (or the rules as a whole); the message says which and why.

    index: the rule's position in the list given (None for the list as a
    whole), rule: that rule, function and result: the library's call and
    what it returned.
    """

    def __init__(self, reason, function=None, result=None, index=None, rule=None):
        super().__init__(reason, function, result)
        self.index = index
        self.rule = rule


class RecordingError(Exception):
    """A recording cannot be read (the file is missing, not HDF5, cut short, not a recording, of a
    newer format, or has a dataset or attribute that does not fit the layout), or could not be
    written: then `result` is the RecordingResult of the recording, whose file holds the frames
    written before the failure (None otherwise)."""

    def __init__(self, message, result=None):
        super().__init__(message)
        self.result = result


class LibraryError(OSError):
    """The library file could not be loaded or lacks an export."""
