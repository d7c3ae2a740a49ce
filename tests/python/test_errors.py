"""What the driver refuses and what fails: the exceptions, their result codes
and the driver's log lines of the call; a lost answer that is retried; ports
that cannot be opened; arguments refused before anything is sent."""

import logging

import pytest

import huxdrvr
from conftest import FAST


def texts(error):
    return [line.text for line in error.log]


def test_the_exceptions_are_driver_errors():
    assert issubclass(huxdrvr.Refused, huxdrvr.DriverError)
    assert issubclass(huxdrvr.Failed, huxdrvr.DriverError)
    assert not issubclass(huxdrvr.Refused, huxdrvr.Failed)


@pytest.mark.parametrize(
    "call, line",
    [
        (lambda plc: plc.read("MB04096"), "HUXDR> DoRead() read out of marker address space 'MB04096'"),
        (lambda plc: plc.write("MW04096", 1), "HUXDR> DoWrite() write out of marker address space 'MW04096'"),
        (lambda plc: plc.read_block("MB04090", 8), "HUXDR> DoRead() read out of marker address space 'MB04090'"),
    ],
)
def test_refused_carries_result_1_and_the_log(simulator, call, line):
    sim = simulator()
    with huxdrvr.connect(sim.port, timeout=FAST) as plc:
        with pytest.raises(huxdrvr.Refused) as e:
            call(plc)
        assert plc.read("MB00012") == 0  # the connection goes on
    assert e.value.result == 1
    assert texts(e.value)[0] == line
    assert all(entry.level == 8 for entry in e.value.log)
    assert line in str(e.value) and "result 1" in str(e.value)


def test_failed_read_after_discovery(simulator):
    # Frames 1 and 2 are the discovery; 3 to 8 the six attempts of the read.
    sim = simulator({"MW00040": 0x1234}, faults=["3:drop*6"])
    with huxdrvr.connect(sim.port, timeout=FAST) as plc:
        with pytest.raises(huxdrvr.Failed) as e:
            plc.read("MW00040")
        assert plc.read("MW00040") == 0x1234
    assert e.value.result == 2
    assert texts(e.value) == [f"HUXDR> DoRead() error receiving data, retry {n} 'MW00040'" for n in range(1, 7)] + [
        "HUXDR> SingleRead() , ret val is 2"
    ]


def test_failed_write_to_a_protected_range(simulator):
    sim = simulator({"MB00256": 0x11}, protect=["1100-11FF"])
    with huxdrvr.connect(sim.port, timeout=FAST) as plc:
        with pytest.raises(huxdrvr.Failed) as e:
            plc.write("MB00256", 0x22)
    sim.stop()
    assert sim.peek("MB00256") == 0x11
    assert texts(e.value)[0] == "HUXDR> DoWrite() write not allowed retry 1, nack code 21, 'MB00256'"
    assert len([t for t in texts(e.value) if "write not allowed" in t]) == 6


def test_a_lost_answer_is_retried(simulator, caplog):
    caplog.set_level(logging.INFO, logger="huxdrvr")
    sim = simulator({"MW00040": 0x1234}, faults=["3:drop"])
    with huxdrvr.connect(sim.port, timeout=FAST) as plc:
        assert plc.read("MW00040") == 0x1234
    retries = [r for r in caplog.records if "retry" in r.getMessage()]
    assert [(r.levelno, r.getMessage()) for r in retries] == [
        (logging.INFO, "HUXDR> DoRead() error receiving data, retry 1 'MW00040'")
    ]


def test_a_missing_port_is_refused_with_its_problem(caplog):
    caplog.set_level(logging.INFO, logger="huxdrvr")
    with pytest.raises(huxdrvr.Refused) as e:
        huxdrvr.connect("ttyNONE9")
    assert e.value.result == 1
    assert "no such device /dev/ttyNONE9" in str(e.value)
    assert huxdrvr.LogLine(32, "HUXDR> OpenCom() exited with error") in e.value.log
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == ["HUXDR> OpenCom() exited with error"]


def test_a_port_in_use_is_refused_as_busy(simulator):
    sim = simulator()
    with huxdrvr.connect(sim.port, timeout=FAST):
        with pytest.raises(huxdrvr.Refused, match="busy"):
            huxdrvr.connect(sim.port, timeout=FAST)


@pytest.mark.parametrize(
    "port, options, message",
    [
        ("/dev/serial/by-id/usb-x", {}, "1 to 11 characters"),
        ("", {}, "1 to 11 characters"),
        ("ttyS0", {"baud": 115200}, "65535"),
        ("ttyS0", {"baud": 0}, "65535"),
        ("ttyS0", {"parity": "high"}, "parity"),
        ("ttyS0", {"stop_bits": 3}, "stop_bits"),
        ("ttyS0", {"data_bits": 9}, "data_bits"),
        ("ttyS0", {"timeout": 0}, "timeout"),
    ],
)
def test_bad_line_options_are_refused_before_the_port_is_opened(port, options, message, caplog):
    caplog.set_level(logging.DEBUG, logger="huxdrvr")
    with pytest.raises(ValueError, match=message):
        huxdrvr.connect(port, **options)
    assert not [r for r in caplog.records if "ColdStart" in r.getMessage()]


def test_a_long_dev_path_is_taken_without_dev(simulator):
    sim = simulator({"MB00012": 7})
    long_path = "/dev/./" + sim.path[len("/dev/") :]  # 12 characters or more, the same device
    with huxdrvr.connect(long_path, timeout=FAST) as plc:
        assert plc.port == long_path[len("/dev/") :]
        assert plc.read("MB00012") == 7


def test_a_closed_connection_raises(simulator):
    sim = simulator()
    plc = huxdrvr.connect(sim.port, timeout=FAST)
    plc.close()
    plc.close()  # again: nothing
    assert plc.closed
    for call in (lambda: plc.read("MB00012"), lambda: plc.write("MB00012", 1), lambda: plc.read_block("MB00012", 2)):
        with pytest.raises(ValueError, match="closed"):
            call()


def test_a_bad_fault_rule_is_refused():
    with pytest.raises(ValueError, match="fault|kind|rule"):
        huxdrvr.Simulator(faults=["sometimes:explode"]).start()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda plc: plc.read(), TypeError, "missing required argument 'gate'"),
        (lambda plc: plc.read("MB00012", True), TypeError, "takes 1 positional argument"),
        (lambda plc: plc.read("MB00012", sign=True), TypeError, "unexpected keyword argument 'sign'"),
        (lambda plc: plc.read("MB00012", gate="MB00013"), TypeError, "multiple values for argument 'gate'"),
        (lambda plc: plc.read(12), TypeError, "gate"),
        (lambda plc: plc.write("MB00012"), TypeError, "missing required argument 'value'"),
        (lambda plc: plc.write("MB00012", 1, 2), TypeError, "takes 2 positional arguments"),
        (lambda plc: huxdrvr.Connection.read("MB00012", "MB00012"), TypeError, "Connection"),
    ],
)
def test_call_forms_refused(simulator, call, error, message):
    sim = simulator()
    with huxdrvr.connect(sim.port, timeout=FAST) as plc:
        with pytest.raises(error, match=message):
            call(plc)


def test_call_forms_taken(simulator):
    sim = simulator({"MB00012": 0xFE})
    with huxdrvr.connect(sim.port, timeout=FAST) as plc:
        assert plc.read(gate="MB00012") == 0xFE
        assert plc.read("MB00012", signed=1) == -2
        plc.write(value=5, gate="MB00013")
        assert plc.read(huxdrvr.Gate("MB00013", "B", 13, None)) == 5
