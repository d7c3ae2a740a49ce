#!/usr/bin/env python3
"""The path of a machine that cannot execute i386 code, forced on any machine.

With HUX_NO_I386=1 the i686 runtime steps of wine_check.py (probe,
scenarios) must skip with exit code 77 and one line of reason, while the
switch leaves the x86_64 steps alone. Then a small ctest project with one
passing, one failing and one such skipped test is run, and the counting
functions of scripts/common.sh that scripts/test uses must report
"1 passed, 1 failed, 1 skipped" and the skipped test with its reason.
"""

import argparse
import os
import shutil
import subprocess
import sys

SKIP = 77
failures = []


def check(ok, what, detail=""):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
        if detail:
            print("     " + detail.replace("\n", "\n     "), flush=True)


def wine_check(args, step, arch, env):
    cmd = [sys.executable, os.path.join(args.source, "tests", "wine", "wine_check.py"), step, "--arch", arch,
           "--source", args.source, "--work", args.work]
    return subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)


def check_steps(args):
    forced = dict(os.environ, HUX_NO_I386="1", HUX_NO_INSTALL="1")
    for step in ("probe", "scenarios"):
        r = wine_check(args, step, "i686", forced)
        lines = r.stdout.splitlines()
        check(r.returncode == SKIP and len(lines) == 1 and lines[0].startswith("SKIPPED: HUX_NO_I386 is set"),
              f"i686 {step} skips with one line of reason", f"exit {r.returncode}\n{r.stdout}{r.stderr}")
    # No x86_64 build in this work directory: the step must get as far as
    # looking for it (or skip for wine64's own reasons), never skip for i386.
    r = wine_check(args, "probe", "x86_64", forced)
    check("HUX_NO_I386" not in r.stdout and r.returncode != 0, "x86_64 probe is not affected by the switch",
          f"exit {r.returncode}\n{r.stdout}{r.stderr}")


PROJECT = """cmake_minimum_required(VERSION 3.20)
project(counting NONE)
enable_testing()
add_test(NAME passes COMMAND {python} -c "pass")
add_test(NAME fails COMMAND {python} -c "raise SystemExit(1)")
add_test(NAME i686.probe COMMAND {python} {wine_check} probe --arch i686 --source {source} --work {work})
set_tests_properties(i686.probe PROPERTIES SKIP_RETURN_CODE 77 ENVIRONMENT "HUX_NO_I386=1;HUX_NO_INSTALL=1")
"""


def check_counting(args):
    project = os.path.join(args.work, "counting")
    build = os.path.join(project, "build")
    shutil.rmtree(project, ignore_errors=True)
    os.makedirs(project)
    with open(os.path.join(project, "CMakeLists.txt"), "w", encoding="utf-8") as f:
        f.write(PROJECT.format(python=sys.executable, wine_check=os.path.join(args.source, "tests", "wine",
                                                                               "wine_check.py"),
                               source=args.source, work=os.path.join(project, "work")))
    r = subprocess.run([args.cmake, "-S", project, "-B", build], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        check(False, "the counting project configures", r.stdout + r.stderr)
        return
    r = subprocess.run([args.ctest, "--test-dir", build], capture_output=True, text=True, timeout=120)
    log = os.path.join(project, "ctest.log")
    with open(log, "w", encoding="utf-8") as f:
        f.write(r.stdout + r.stderr)
    check(r.returncode != 0, "ctest fails the run (one test failed)")
    common = os.path.join(args.source, "scripts", "common.sh")
    script = ('. "$1"; ctest_totals "$2"; mapfile -t names < <(ctest_skipped "$2"); '
              'ctest_skip_reasons "$3" "${names[@]}"')
    r = subprocess.run(["bash", "-c", script, "counting", common, log, build], capture_output=True, text=True,
                       timeout=60)
    lines = r.stdout.splitlines()
    check(r.returncode == 0 and lines[:1] == ["1 1 1"], "totals: 1 passed, 1 failed, 1 skipped",
          f"got {r.stdout}{r.stderr}\nctest said:\n{open(log, encoding='utf-8').read()}")
    check(lines[1:] == ["skipped: i686.probe (HUX_NO_I386 is set: the i686 runtime tests act as on a machine that "
                        "cannot execute i386 code)"],
          "the skipped test with its one line of reason", f"got {lines[1:]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--work", required=True, help="a scratch directory")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--ctest", default="ctest")
    args = parser.parse_args()
    args.source = os.path.abspath(args.source)
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    check_steps(args)
    check_counting(args)
    print(f"{'PASS' if not failures else 'FAIL'}: {len(failures)} failed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
