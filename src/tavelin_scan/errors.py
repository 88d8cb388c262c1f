"""The one exception type that the command reports as a plain error line."""


class ScanError(Exception):
    """A failure the user can act on: bad input, bad options, unwritable output."""
