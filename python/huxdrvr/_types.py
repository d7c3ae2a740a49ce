"""The values and exceptions of huxdrvr (the native part makes them too)."""

from typing import List, NamedTuple, Optional


class Gate(NamedTuple):
    """A gate as the driver's parser reads it.

    text: the gate text; area: "B" (byte) or "W" (word); offset: the byte
    offset in the marker area (MW00040: 40); bit: 0..7, or None for the whole
    byte or word.
    """

    text: str
    area: str
    offset: int
    bit: Optional[int]


class LogLine(NamedTuple):
    """One of the driver's log lines: its level (8 information, 32 error) and text."""

    level: int
    text: str


class DriverError(Exception):
    """A request the driver did not carry out.

    result: the driver's result code (1 refused, 2 failed); log: the driver's
    log lines of the call, as LogLine.
    """

    def __init__(self, message: str, result: int = 0, log: Optional[List[LogLine]] = None):
        super().__init__(message)
        self.result = result
        self.log = list(log or [])


class Refused(DriverError):
    """Result 1: the driver refused the request (an address outside the marker
    area, a port that cannot be opened, a block too large)."""


class Failed(DriverError):
    """Result 2: the request failed (no answer after six attempts, a write the
    controller would not take, a port that cannot be closed)."""
