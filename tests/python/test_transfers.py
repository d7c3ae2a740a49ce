"""Reads and writes of every gate kind, signed values and blocks, against
ps4sim: what a read gives is what the simulator holds, what a write leaves
in the simulator is what was written. The marker area starts at 1000h, so
MB00012 is at 100Ch and MW00040 at 1028h (low byte first)."""

import pytest

import huxdrvr
from conftest import FAST

MB12, MW40 = 0x100C, 0x1028


def test_gate_offsets_are_the_controllers_addresses(simulator):
    # The simulator's own memory, by address: the offsets of parse() and of
    # Simulator(memory=...) mean the controller's layout.
    sim = simulator({"MB00012": 0x41, "MW00040": 0x1234, "MB00100": b"\x01\x02\x03"})
    sim.stop()
    assert sim.image[MB12] == 0x41
    assert sim.image[MW40 : MW40 + 2] == b"\x34\x12"
    assert sim.image[0x1064:0x1067] == b"\x01\x02\x03"
    assert len(sim.image) == 0x10000


READS = [
    # gate, memory, value read
    ("MB00012", {"MB00012": b"\x41"}, 0x41),
    ("MW00040", {"MW00040": b"\x34\x12"}, 0x1234),
    ("MB00012.3", {"MB00012": b"\x08"}, 1),
    ("MB00012.2", {"MB00012": b"\xfb"}, 0),
    ("MW00040.4", {"MW00040": b"\x10\x00"}, 1),
    ("MW00040.7", {"MW00040": b"\x7f\xff"}, 0),
    ("MB04095", {"MB04095": b"\xa5"}, 0xA5),  # the last byte of the area
]


@pytest.mark.parametrize("gate, memory, value", READS)
def test_read_gives_the_controllers_value(simulator, gate, memory, value):
    sim = simulator(memory)
    with huxdrvr.connect(sim.port, timeout=FAST) as plc:
        assert plc.marker_area == (0x1000, 0x1FFF)
        assert plc.read(gate) == value
        assert plc.read(huxdrvr.parse(gate)) == value


WRITES = [
    # gate, memory before, value written, address, bytes there after
    ("MB00012", {}, 0x41, MB12, b"\x41"),
    ("MB00012", {}, -2, MB12, b"\xfe"),
    ("MW00040", {}, 0x1234, MW40, b"\x34\x12"),
    ("MW00040", {}, -1, MW40, b"\xff\xff"),
    ("MB00012.3", {"MB00012": 0x41}, 1, MB12, b"\x49"),
    ("MB00012.0", {"MB00012": 0x41}, 0, MB12, b"\x40"),
    ("MW00040.7", {"MW00040": 0x1234}, 1, MW40, b"\xb4\x12"),
    ("MW00040.2", {"MW00040": 0x1234}, False, MW40, b"\x30\x12"),
]


@pytest.mark.parametrize("gate, memory, value, address, after", WRITES)
def test_write_leaves_the_value_in_the_controller(simulator, gate, memory, value, address, after):
    sim = simulator(memory)
    with huxdrvr.connect(sim.port, timeout=FAST) as plc:
        plc.write(gate, value)
        back = plc.read(gate, signed=value < 0)
    sim.stop()
    assert sim.image[address : address + len(after)] == after
    assert back == value
    assert sim.peek(gate) == (int(value) if "." in gate else int.from_bytes(after, "little"))


@pytest.mark.parametrize(
    "gate, stored, unsigned, signed",
    [
        ("MB00012", b"\xfe", 254, -2),
        ("MB00012", b"\x80", 128, -128),
        ("MB00012", b"\x7f", 127, 127),
        ("MW00040", b"\xfe\xff", 65534, -2),
        ("MW00040", b"\x00\x80", 32768, -32768),
        ("MB00012.7", b"\x80", 1, 1),
    ],
)
def test_signed_reads(simulator, gate, stored, unsigned, signed):
    sim = simulator({gate.split(".")[0]: stored})
    with huxdrvr.connect(sim.port, timeout=FAST) as plc:
        assert plc.read(gate) == unsigned
        assert plc.read(gate, signed=True) == signed


BLOCK = bytes(range(0x80, 0xC0))  # 64 bytes


def test_block_reads(simulator):
    sim = simulator({"MB00100": BLOCK, "MW00040": b"\x34\x12\xff\xff\x00\x80\x01\x00"})
    with huxdrvr.connect(sim.port, timeout=FAST) as plc:
        assert plc.read_block("MB00100", 8) == BLOCK[:8]
        assert plc.read_block("MB00100", 64) == BLOCK
        assert plc.read_block("MW00040", 4) == b"\x34\x12\xff\xff\x00\x80\x01\x00"
        assert plc.read_block("MB00164", 1) == b"\x00"
        assert plc.read_words("MW00040", 4) == [0x1234, 0xFFFF, 0x8000, 1]
        assert plc.read_words("MW00040", 4, signed=True) == [0x1234, -1, -32768, 1]
        assert plc.read_block("MW00100", 32) == BLOCK


def test_block_writes(simulator):
    sim = simulator({"MB00299": 0x5A, "MB00364": 0x5A})
    with huxdrvr.connect(sim.port, timeout=FAST) as plc:
        plc.write_block("MB00300", BLOCK)
        plc.write_block("MW00400", bytearray(b"\x01\x02\x03\x04"))
        plc.write_words("MW00500", [0x1234, 0xFFFF, -2])
        plc.write_block("MB00600", memoryview(b"\x7e"))
        assert plc.read_block("MB00300", 64) == BLOCK
    sim.stop()
    assert sim.peek_block("MB00300", 64) == BLOCK
    assert sim.image[0x1000 + 299] == 0x5A and sim.image[0x1000 + 364] == 0x5A  # the neighbours stay
    assert sim.peek_block("MW00400", 2) == b"\x01\x02\x03\x04"
    assert sim.peek_block("MW00500", 3) == b"\x34\x12\xff\xff\xfe\xff"
    assert sim.peek("MB00600") == 0x7E


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda plc: plc.read("MW00041"), ValueError),
        (lambda plc: plc.write("MB00012", 256), ValueError),
        (lambda plc: plc.write("MB00012", -129), ValueError),
        (lambda plc: plc.write("MW00040", 65536), ValueError),
        (lambda plc: plc.write("MW00040", -32769), ValueError),
        (lambda plc: plc.write("MB00012.3", 2), ValueError),
        (lambda plc: plc.write("MB00012", 1.0), TypeError),
        (lambda plc: plc.write("MB00012", 2**70), ValueError),
        (lambda plc: plc.read_block("MB00100", 65), ValueError),
        (lambda plc: plc.read_block("MW00100", 33), ValueError),
        (lambda plc: plc.read_block("MB00100", 0), ValueError),
        (lambda plc: plc.read_block("MB00100.1", 1), ValueError),
        (lambda plc: plc.read_words("MB00100", 2), ValueError),
        (lambda plc: plc.write_block("MB00100", b""), ValueError),
        (lambda plc: plc.write_block("MB00100", bytes(65)), ValueError),
        (lambda plc: plc.write_block("MW00100", b"\x01\x02\x03"), ValueError),
        (lambda plc: plc.write_block("MB00100", "text"), TypeError),
        (lambda plc: plc.write_words("MW00100", []), ValueError),
        (lambda plc: plc.write_words("MW00100", [0] * 33), ValueError),
        (lambda plc: plc.write_words("MB00100", [1]), ValueError),
    ],
)
def test_bad_requests_raise_before_anything_is_sent(simulator, tmp_path, call, error):
    trace = tmp_path / "trace.txt"
    sim = simulator(trace=str(trace))
    with huxdrvr.connect(sim.port, timeout=FAST) as plc:
        with pytest.raises(error):
            call(plc)
        plc.read("MB00012")
    sim.stop()
    requests = [line for line in trace.read_text().splitlines() if " H>C " in line]
    # The marker area's two words, then the one read.
    assert [r.split(" | ")[0] for r in requests] == [
        "#1 H>C read 0040..0041 -> ok",
        "#2 H>C read 004A..004B -> ok",
        "#3 H>C read 100C..100C -> ok",
    ]
