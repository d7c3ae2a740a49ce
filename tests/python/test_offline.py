"""What needs no line: the driver's description, the gate parser, finding
the driver and ps4sim, the driver's log lines in logging."""

import logging
import os
import subprocess
import sys

import pytest

import huxdrvr
from huxdrvr import _config


def test_info_describes_the_driver():
    info = huxdrvr.info()
    assert info["device"] == "Klockner Moeller PS4"
    rows = info["banner"].split("\n")
    assert len(rows) == 3 and "SUCOM-B" in rows[1] and "Klöckner" in rows[1]
    assert len({len(r) for r in rows}) == 1, "the banner's frame is square"
    assert info["defaults"] == {"baud": 9600, "data_bits": 8, "parity": "none", "stop_bits": 1}


def test_the_driver_is_the_builds():
    # Found by name through the extension's search path: the build's lib/,
    # not whatever lies beside the Python program.
    if "HUXDRVR_EXPECT_DIR" not in os.environ:
        pytest.skip("HUXDRVR_EXPECT_DIR names no build tree")
    build = os.path.dirname(os.path.realpath(os.environ["HUXDRVR_EXPECT_DIR"]))
    assert huxdrvr.driver_file() == os.path.join(build, "lib", "libhuxdrvr.so")


@pytest.mark.parametrize(
    "text, area, offset, bit",
    [
        ("MB00012", "B", 12, None),
        ("MW00040", "W", 40, None),
        ("MB00012.3", "B", 12, 3),
        ("MW00040.7", "W", 40, 7),
        ("MB00000", "B", 0, None),
        ("MW99998.0", "W", 99998, 0),
    ],
)
def test_parse_gives_byte_offsets(text, area, offset, bit):
    gate = huxdrvr.parse(text)
    assert gate == huxdrvr.Gate(text, area, offset, bit)
    assert huxdrvr.parse(gate) == gate  # a Gate stands for its text


@pytest.mark.parametrize(
    "text, driver_says",
    [
        ("MW00041", "even address"),
        ("MX00012", "Illegal character 1"),
        ("MB1", "wrong length"),
        ("", "wrong length"),
        ("MB00012.8", "Illegal character 8"),
        ("mb00012", "Illegal character 0"),
        ("MB00012 ", "wrong length"),
    ],
)
def test_parse_refuses_what_the_driver_refuses(text, driver_says):
    with pytest.raises(ValueError) as e:
        huxdrvr.parse(text)
    assert f"'{text}'" in str(e.value) and driver_says in str(e.value)


def test_parse_takes_texts_and_gates_only():
    with pytest.raises(ValueError, match="NUL"):
        huxdrvr.parse("MB00012\0.3")
    with pytest.raises(TypeError, match="gate"):
        huxdrvr.parse(12)


def test_driver_lines_go_to_the_logger_at_its_levels(caplog):
    caplog.set_level(logging.DEBUG, logger="huxdrvr")
    huxdrvr.info()
    with pytest.raises(ValueError):
        huxdrvr.parse("MW00041")
    lines = [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    assert ("huxdrvr", logging.INFO, "HUXDR> GetHuxInfo() exited") in lines
    assert ("huxdrvr", logging.INFO, "HUXDR> Parse() word gate sould have even address 'MW00041'") in lines


def run_python(code, **env):
    full = dict(os.environ, **env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full, timeout=30)


def test_a_driver_that_cannot_be_loaded_is_named():
    # The package imports; the first call says which file is missing.
    r = run_python(
        "import huxdrvr\ntry:\n    huxdrvr.info()\nexcept OSError as e:\n    print(e)\n",
        HUXDRVR_DRIVER="/nonexistent/libhuxdrvr.so",
    )
    assert r.returncode == 0, r.stderr
    assert "/nonexistent/libhuxdrvr.so" in r.stdout and "HUXDRVR_DRIVER" in r.stdout


def test_simulator_not_found_says_where_it_comes_from(monkeypatch):
    monkeypatch.delenv("HUXDRVR_PS4SIM", raising=False)
    monkeypatch.setattr(_config, "PS4SIM", "/nonexistent/bin/ps4sim")
    monkeypatch.setenv("PATH", "/nonexistent")
    with pytest.raises(huxdrvr.SimulatorNotFound) as e:
        huxdrvr.Simulator()
    assert "huxdrvr-tools" in str(e.value) and "/nonexistent/bin/ps4sim" in str(e.value)
    with pytest.raises(FileNotFoundError, match="/elsewhere/ps4sim"):
        huxdrvr.Simulator(program="/elsewhere/ps4sim")


def test_simulator_found_in_the_build():
    assert huxdrvr.find_ps4sim() == _config.PS4SIM
