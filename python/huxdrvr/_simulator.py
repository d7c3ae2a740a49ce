"""Simulator: ps4sim, the simulated controller, on a pseudo-terminal, for
trying scripts without hardware."""

import os
import selectors
import shutil
import signal
import subprocess
import tempfile
import time
from typing import Iterable, Mapping, Optional, Sequence, Union

from . import _config
from ._huxdrvr import parse

MEMORY_SIZE = 0x10000

# The answer to "where is ps4sim?" when no place has it.
_NOT_FOUND = (
    "ps4sim, the simulated controller, was not found{tried}. It comes with the Debian package "
    "huxdrvr-tools (apt-get install huxdrvr-tools) and with a build of the project "
    "(build/<dir>/bin/ps4sim); Simulator(program=PATH) or HUXDRVR_PS4SIM=PATH names it."
)


class SimulatorNotFound(FileNotFoundError):
    """ps4sim is neither where it was named nor installed."""


def find_ps4sim(program: Optional[str] = None) -> str:
    """The ps4sim to run: `program`, else $HUXDRVR_PS4SIM, else the one of the
    build or installation this package comes from, else ps4sim on PATH."""
    named = program or os.environ.get("HUXDRVR_PS4SIM") or None
    if named is not None:
        if _runnable(named):
            return named
        raise SimulatorNotFound(_NOT_FOUND.format(tried=f" at {named}"))
    if _config.PS4SIM is not None and _runnable(_config.PS4SIM):
        return _config.PS4SIM
    on_path = shutil.which("ps4sim")
    if on_path is not None:
        return on_path
    where = f"{_config.PS4SIM} or " if _config.PS4SIM else ""
    raise SimulatorNotFound(_NOT_FOUND.format(tried=f" ({where}on PATH)"))


def _runnable(path: str) -> bool:
    return os.path.isfile(path) and os.access(path, os.X_OK)


Value = Union[int, bytes, bytearray, memoryview]


class Simulator:
    """ps4sim serving a simulated PS4-201-MM1 controller on a new pseudo-terminal.

    memory: {gate: value} put into the controller before it serves: an int for
        a bit (0/1), byte (-128..255) or word (-32768..65535, low byte at the
        lower address); bytes for a block from a byte or word gate on. Applied
        in order, so a bit given after its byte changes that byte.
    faults: ps4sim fault rules, such as "3:drop" (no answer to the third frame)
        or "read:drop*6" (ps4sim --help lists them).
    protect: address ranges "A-B" (hexadecimal) whose write requests are refused.
    pace: pace the line at `baud` as a real line would be (default: answer at once).
    marker_start, marker_size: where the marker area lies (default 0x1000, 4096 bytes).
    trace: a file that gets one line per frame (ps4sim --trace).
    program: the ps4sim to run (see find_ps4sim).
    start_timeout: seconds to wait for ps4sim to name its pseudo-terminal.

    With it (or start()), `port` is the name to give connect(). After it (or
    stop()), `image` holds its 64 KiB of memory and peek() reads gates from it.
    """

    def __init__(
        self,
        memory: Optional[Mapping[str, Value]] = None,
        faults: Iterable[str] = (),
        *,
        protect: Iterable[str] = (),
        pace: bool = False,
        baud: int = 9600,
        marker_start: int = 0x1000,
        marker_size: int = 4096,
        trace: Optional[str] = None,
        program: Optional[str] = None,
        start_timeout: float = 10.0,
    ):
        self.program = find_ps4sim(program)
        self.marker_start = marker_start
        self.marker_size = marker_size
        self.path: Optional[str] = None
        self.port: Optional[str] = None
        self.image: Optional[bytes] = None
        self._memory = dict(memory or {})
        self._faults = list(faults)
        self._protect = list(protect)
        self._pace = pace
        self._baud = baud
        self._trace = trace
        self._start_timeout = start_timeout
        self._process: Optional[subprocess.Popen] = None
        self._work: Optional[tempfile.TemporaryDirectory] = None

    # ------------------------------------------------------------ memory

    def address(self, gate) -> int:
        """The controller address of a gate's first byte."""
        return self.marker_start + parse(gate).offset

    def _pokes(self) -> Sequence[str]:
        """The memory as ps4sim --poke arguments, one per run of bytes."""
        cells = {}
        for gate_text, value in self._memory.items():
            gate = parse(gate_text)
            at = self.marker_start + gate.offset
            if isinstance(value, (bytes, bytearray, memoryview)):
                if gate.bit is not None:
                    raise ValueError(f"{gate.text}: a bit takes 0 or 1, not bytes")
                for i, b in enumerate(bytes(value)):
                    cells[at + i] = b
                continue
            value = int(value)
            if gate.bit is not None:
                if value not in (0, 1):
                    raise ValueError(f"{gate.text}: a bit takes 0 or 1, not {value}")
                old = cells.get(at, 0)
                cells[at] = old | (1 << gate.bit) if value else old & ~(1 << gate.bit)
            elif gate.area == "W":
                if not -32768 <= value <= 65535:
                    raise ValueError(f"{gate.text}: a word takes -32768 to 65535, not {value}")
                cells[at], cells[at + 1] = value & 0xFF, (value >> 8) & 0xFF
            else:
                if not -128 <= value <= 255:
                    raise ValueError(f"{gate.text}: a byte takes -128 to 255, not {value}")
                cells[at] = value & 0xFF
        pokes, run_start, run = [], None, []
        for at in sorted(cells) + [None]:
            if run and (at is None or at != run_start + len(run) or len(run) == 64):
                pokes.append(f"{run_start:04X}=" + ",".join(f"{b:02X}" for b in run))
                run = []
            if at is not None:
                if at >= MEMORY_SIZE:
                    raise ValueError(f"address {at:#x} lies beyond the controller's 64 KiB")
                if not run:
                    run_start = at
                run.append(cells[at])
        return pokes

    def peek(self, gate) -> int:
        """A gate's value in the memory the simulator left (after stop())."""
        g = parse(gate)
        at = self.marker_start + g.offset
        image = self._image()
        value = image[at] | (image[at + 1] << 8 if g.area == "W" else 0)
        return (value >> g.bit) & 1 if g.bit is not None else value

    def peek_block(self, gate, count: int) -> bytes:
        """count bytes (MB) or words (MW) from a gate on, as the simulator left them."""
        g = parse(gate)
        at = self.marker_start + g.offset
        return self._image()[at : at + count * (2 if g.area == "W" else 1)]

    def _image(self) -> bytes:
        if self.image is None:
            raise RuntimeError("the simulator's memory is there once it has stopped (after its with block, or stop())")
        return self.image

    # ------------------------------------------------------------ process

    def start(self) -> "Simulator":
        """Starts ps4sim and waits for its pseudo-terminal."""
        if self._process is not None:
            raise RuntimeError("the simulator is running already")
        self._work = tempfile.TemporaryDirectory(prefix="huxdrvr-sim-")
        dump = os.path.join(self._work.name, "memory.bin")
        errors = os.path.join(self._work.name, "stderr.txt")
        args = [self.program, "--quiet", "--dump", dump, "--baud", str(self._baud)]
        if (self.marker_start, self.marker_size) != (0x1000, 4096):
            args += ["--marker-start", f"{self.marker_start:X}", "--marker-size", str(self.marker_size)]
        if self._pace:
            args.append("--pace")
        for rule in self._faults:
            args += ["--fault", rule]
        for r in self._protect:
            args += ["--protect", r]
        for poke in self._pokes():
            args += ["--poke", poke]
        if self._trace is not None:
            args += ["--trace", os.fspath(self._trace)]
        with open(errors, "wb") as err:
            self._process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
        line = self._first_line()
        if not line:
            code = self._finish(kill=True)
            with open(errors, encoding="utf-8", errors="replace") as f:
                why = f.read().strip()
            self._cleanup()
            if code == 2:
                raise ValueError(why)  # ps4sim refused an argument (a fault rule, a range)
            raise RuntimeError(f"ps4sim did not start: {why or 'no path printed'} (exit {code})")
        self.path = line
        # The driver's name field holds 11 characters: a longer /dev/ path
        # is named without /dev/.
        self.port = line[5:] if len(line) > 11 and line.startswith("/dev/") else line
        return self

    def _first_line(self) -> str:
        assert self._process is not None and self._process.stdout is not None
        out = self._process.stdout
        deadline = time.monotonic() + self._start_timeout
        data = b""
        with selectors.DefaultSelector() as sel:
            sel.register(out, selectors.EVENT_READ)
            while b"\n" not in data:
                left = deadline - time.monotonic()
                if left <= 0 or not sel.select(left):
                    return ""
                chunk = os.read(out.fileno(), 256)
                if not chunk:
                    return ""
                data += chunk
        return data.split(b"\n", 1)[0].decode("utf-8", "replace").strip()

    def _finish(self, kill: bool = False) -> int:
        p = self._process
        assert p is not None
        if p.poll() is None:
            p.send_signal(signal.SIGKILL if kill else signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p.stdout is not None:
            p.stdout.close()
        self._process = None
        return p.returncode

    def _cleanup(self) -> None:
        if self._work is not None:
            self._work.cleanup()
            self._work = None

    def stop(self) -> None:
        """Stops ps4sim; its memory is then in `image`."""
        if self._process is None:
            return
        self._finish()
        assert self._work is not None
        dump = os.path.join(self._work.name, "memory.bin")
        try:
            with open(dump, "rb") as f:
                self.image = f.read()
        except FileNotFoundError:
            self.image = None
        self._cleanup()

    @property
    def running(self) -> bool:
        return self._process is not None and self._process.poll() is None

    def __enter__(self) -> "Simulator":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def __del__(self):
        if getattr(self, "_process", None) is not None:
            self._finish(kill=True)
            self._cleanup()

    def __repr__(self) -> str:
        state = f"port={self.port!r}" if self.running else "stopped"
        return f"<huxdrvr.Simulator {state}>"
