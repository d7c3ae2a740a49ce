"""What closing does: a connection's port and nothing else. EndHux ends the
driver for the whole process, so it runs once, as the interpreter exits,
after the connections still open are closed."""

import gc
import os
import subprocess
import sys
import textwrap

import huxdrvr
from conftest import FAST


def test_close_closes_that_port_and_nothing_else(simulator):
    sa, sb = simulator({"MW00040": 0x1111}), simulator({"MW00040": 0x2222})
    a = huxdrvr.connect(sa.port, timeout=FAST)
    with huxdrvr.connect(sb.port, timeout=FAST) as b:
        a.close()
        # The other connection still talks to its controller (after EndHux
        # every call would answer 0 without a frame).
        assert b.read("MW00040") == 0x2222
        b.write("MW00042", 0x3333)
        # The closed port can be opened again.
        with huxdrvr.connect(sa.port, timeout=FAST) as again:
            assert again.read("MW00040") == 0x1111
    sb.stop()
    assert sb.peek("MW00042") == 0x3333


def test_a_dropped_connection_gives_its_port_back(simulator):
    sim = simulator({"MB00012": 5})
    plc = huxdrvr.connect(sim.port, timeout=FAST)
    del plc
    gc.collect()
    with huxdrvr.connect(sim.port, timeout=FAST) as plc:
        assert plc.read("MB00012") == 5


SCRIPT = """
import logging, sys
import huxdrvr
logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(message)s")
port = sys.argv[1]
for _ in range(2):
    with huxdrvr.connect(port, timeout=0.1) as plc:
        print("value", plc.read("MW00040"), flush=True)
kept = huxdrvr.connect(port, timeout=0.1)  # left open
print("value", kept.read("MW00040"), flush=True)
"""


def test_end_runs_once_at_exit_after_open_connections_close(simulator):
    sim = simulator({"MW00040": 0x1234})
    r = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(SCRIPT), sim.port],
        capture_output=True,
        text=True,
        timeout=30,
        env=dict(os.environ),
    )
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines.count("value 4660") == 3
    assert lines.count("HUXDR> EndHux() exited, 0") == 1
    assert lines[-1] == "HUXDR> EndHux() exited, 0"
    # The connection left open was closed before the end: three opens, three closes.
    assert lines.count("HUXDR> CloseCom() exited 0") == 3 + 1  # and EndHux's own close of nothing
    last_value = max(i for i, line in enumerate(lines) if line == "value 4660")
    assert "HUXDR> CloseCom() exited 0" in lines[last_value + 1 :]
    # The port is free again.
    with huxdrvr.connect(sim.port, timeout=FAST) as plc:
        assert plc.read("MW00040") == 0x1234
