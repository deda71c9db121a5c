"""The package's base error of a failed library call."""


class IrcamError(Exception):
    """A call of the library failed; the message says why.

    function: the export that failed (or None), result: what it returned.
    """

    def __init__(self, reason, function=None, result=None):
        super().__init__(reason)
        self.reason = reason
        self.function = function
        self.result = result
