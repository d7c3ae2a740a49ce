"""Shared by the Python tests: the package under test is the build tree's
(HUXDRVR_EXPECT_DIR), and simulated controllers to run scripts against."""

import os

import pytest

import huxdrvr


def pytest_configure(config):
    expected = os.environ.get("HUXDRVR_EXPECT_DIR")
    if expected:
        here = os.path.realpath(huxdrvr.__file__)
        assert here.startswith(os.path.realpath(expected) + os.sep), (
            f"testing {here}, not the package in {expected}"
        )


# A short timeout for the driver, so that six lost answers take 0.6 s.
FAST = 0.1


@pytest.fixture
def simulator():
    """Simulator(...) that is stopped at the end of the test, even when it fails."""
    made = []

    def make(*args, **kwargs):
        sim = huxdrvr.Simulator(*args, **kwargs).start()
        made.append(sim)
        return sim

    yield make
    for sim in made:
        sim.stop()
