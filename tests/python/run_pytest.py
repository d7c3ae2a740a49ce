"""Runs one file of tests with pytest, for ctest.

Exit 0 when tests ran and none failed; 1 when one failed or when pytest
collected no test at all (a file whose tests vanished must not pass); 77
(ctest's skip) when every test was skipped, each reason printed after
"SKIPPED:"; also 77 when pytest itself is missing.

usage: run_pytest.py FILE [PYTEST ARGS...]
"""

import sys

try:
    import pytest
except ImportError:
    print("SKIPPED: no pytest for this Python (Debian: apt-get install python3-pytest)")
    sys.exit(77)


class Outcomes:
    """Counts what happened to each test, whatever pytest's exit code says."""

    def __init__(self):
        self.passed = 0
        self.failed = 0
        self.skipped = []

    def pytest_runtest_logreport(self, report):
        if report.failed:
            self.failed += 1
        elif report.skipped:
            reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
            reason = reason[len("Skipped: ") :] if reason.startswith("Skipped: ") else reason
            self.skipped.append(f"{report.nodeid}: {reason}")
        elif report.passed and report.when == "call":
            self.passed += 1

    def pytest_collectreport(self, report):
        if report.failed:
            self.failed += 1


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    outcomes = Outcomes()
    code = pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]], plugins=[outcomes])
    if code not in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED) or outcomes.failed:
        return 1
    if outcomes.passed == 0 and outcomes.skipped:
        for reason in outcomes.skipped:
            print(f"SKIPPED: {reason}")
        return 77
    if outcomes.passed == 0:
        print(f"FAIL: pytest ran no test from {sys.argv[1]} (exit {int(code)})")
        return 1
    for reason in outcomes.skipped:
        print(f"skipped: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
