"""The native part of huxdrvr: the driver through HuxMain."""

from types import TracebackType
from typing import Iterable, List, Optional, Tuple, Type, TypedDict, Union

from ._types import Gate

GateLike = Union[str, Gate]
Buffer = Union[bytes, bytearray, memoryview]

class LineDefaults(TypedDict):
    baud: int
    data_bits: int
    parity: str
    stop_bits: float

class DriverInfo(TypedDict):
    device: str
    banner: str
    defaults: LineDefaults

def info() -> DriverInfo:
    """The driver's description: {'device': name, 'banner': text, 'defaults': line settings}.

    Loads the driver on first use (OSError when it cannot be found)."""

def parse(gate: GateLike) -> Gate:
    """Parses a gate text with the driver's parser: Gate(text, area, offset, bit).

    offset is the byte offset in the marker area (MW00040: 40), bit None for a whole byte or word.
    ValueError when the driver refuses the text (MW00041: a word's offset is even)."""

def driver_file() -> str:
    """The file of the driver this process runs."""

def connect(
    port: str,
    *,
    baud: int = 9600,
    timeout: float = 1.0,
    data_bits: int = 8,
    parity: str = "none",
    stop_bits: float = 1,
) -> Connection:
    """Opens a controller on a serial port: a cold start, which also asks the controller for its
    marker area. Raises Refused when the port cannot be opened, with what is wrong with it."""

class Connection:
    """One controller on one serial line, opened by connect()."""

    @property
    def port(self) -> str:
        """The port name the driver opened."""
    @property
    def closed(self) -> bool:
        """True once closed."""
    @property
    def marker_area(self) -> Optional[Tuple[int, int]]:
        """(first, last) controller address of the marker area; None when the controller did not tell it."""
    def read(self, gate: GateLike, *, signed: bool = False) -> int:
        """Reads one gate: a bit gives 0 or 1, a byte 0..255, a word 0..65535; signed=True gives a byte
        -128..127 and a word -32768..32767."""
    def write(self, gate: GateLike, value: int) -> None:
        """Writes one gate: a bit 0 or 1, a byte -128..255, a word -32768..65535."""
    def read_block(self, gate: GateLike, count: int) -> bytes:
        """Reads count bytes (MB) or count words (MW, 2 bytes each, low byte first); at most 64 bytes."""
    def read_words(self, gate: GateLike, count: int, *, signed: bool = False) -> List[int]:
        """Reads count words (1..32) from a word gate."""
    def write_block(self, gate: GateLike, data: Buffer) -> None:
        """Writes 1..64 bytes from a byte or word gate on (for MW an even number, low byte first)."""
    def write_words(self, gate: GateLike, values: Iterable[int]) -> None:
        """Writes 1..32 words from a word gate on."""
    def close(self) -> None:
        """Closes the port (CloseCom). Closing again does nothing."""
    def __enter__(self) -> Connection: ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None: ...
