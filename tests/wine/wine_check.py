#!/usr/bin/env python3
"""Runs a Windows build of this tree for real under wine, driven from Linux.

One architecture per call (--arch): i686 (HUXDRVR.dll for 32-bit hosts, run
by 32-bit wine) or x86_64 (for 64-bit hosts, run by 64-bit wine). Steps (each
one a ctest entry, run in this order):
  build      cross-build HUXDRVR.dll, KELVOR.DLL, huxhost.exe and probe.exe
             with the MinGW-w64 toolchain of the architecture (this also
             compiles the records' layout asserts for it)
  exports    the export and import tables (objdump -p)
  probe      probe.exe under wine: the entry point by name and ordinal, the
             record layout, on i686 stdcall, GetHuxInfo, the parsers, the
             ended state, load and unload
  scenarios  huxhost.exe scripts under wine against ps4sim on a
             pseudo-terminal mapped to COM1, each also run by the Linux
             huxhost against its own ps4sim: both transcripts must match the
             golden file, and both controllers must have seen the same frames

build and exports need the cross compiler only. probe and scenarios need a
wine that runs on this machine; they make a throwaway wine prefix of the
architecture on first use. A machine that cannot execute i386 code cannot run
32-bit wine: there the i686 probe and scenarios skip. HUX_NO_I386=1 in the
environment makes them skip the same way on any machine. HUX_WINE_DIR names
the directory of the wine loaders and servers (default /usr/lib/wine).

When the tools are missing, the build step installs them as root on Debian
(scripts/install-windows-deps). A step that cannot run on this machine prints
one line "SKIPPED: why" and exits with 77, which ctest reports as skipped.
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

SKIP = 77
WINE_TIMEOUT = 120  # seconds for one wine launch (first runs are slow)
# What a Windows module of this project may import besides its own modules.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "ntdll.dll", "ucrtbase.dll"}
# Where the wine loaders (wine, wine64) and servers are: Debian's place, or
# HUX_WINE_DIR.
WINE_DIR = os.environ.get("HUX_WINE_DIR") or "/usr/lib/wine"


class Arch:
    def __init__(self, name, triplet, toolchain, bits, magic, file_format, loader, winearch, wine_package):
        self.name = name
        self.triplet = triplet
        self.toolchain = toolchain
        self.bits = bits
        self.magic = magic  # objdump -p: the optional header's magic
        self.file_format = file_format
        # Debian's `wine` script prefers the 32-bit loader whenever wine32
        # is installed: each architecture calls its own loader directly.
        self.loader = os.path.join(WINE_DIR, loader)
        self.winearch = winearch
        self.wine_package = wine_package

    def tool(self, name):
        return f"{self.triplet}-{name}"


ARCHES = {
    "i686": Arch("i686", "i686-w64-mingw32", "mingw-i686.cmake", 32, r"010b\s+\(PE32\)", "pei-i386", "wine", "win32",
                 "wine32"),
    "x86_64": Arch("x86_64", "x86_64-w64-mingw32", "mingw-x86_64.cmake", 64, r"020b\s+\(PE32\+\)", "pei-x86-64",
                   "wine64", "win64", "wine64"),
}


def say(text):
    print(text, flush=True)


class Failed(Exception):
    """A check failed: the test is red."""


class Skipped(Exception):
    """This machine cannot run the step: the test is skipped, with the reason."""


def run(cmd, timeout, **kwargs):
    """Runs a command with a time limit; returns the CompletedProcess."""
    try:
        return subprocess.run(cmd, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired as e:
        raise Failed(f"timed out after {timeout} s: {' '.join(cmd)}") from e


def no_i386():
    return os.environ.get("HUX_NO_I386", "") not in ("", "0")


def missing_compilers(arch):
    return [t for t in (arch.tool("gcc"), arch.tool("g++"), arch.tool("objdump"), arch.tool("dlltool"))
            if shutil.which(t) is None]


def ensure_compilers(arch, source, install=False):
    """Raises Skipped when the cross tools are missing. With install (the
    build steps, one at a time), when this is root on Debian, first installs
    what is missing, the architecture's wine included; the other steps rely
    on what the build left."""
    missing = missing_compilers(arch)
    no_wine = [] if os.path.exists(arch.loader) else [arch.wine_package]
    if not missing and not (install and no_wine):
        return
    installer = os.path.join(source, "scripts", "install-windows-deps")
    debian = os.path.exists("/etc/debian_version")
    if install and os.geteuid() == 0 and debian and os.environ.get("HUX_NO_INSTALL") is None:
        say(f"missing {' '.join(missing + no_wine)}: running scripts/install-windows-deps")
        run(["sh", installer], timeout=1800)
        missing = missing_compilers(arch)
        if not missing:
            return
        raise Skipped(f"scripts/install-windows-deps could not install {' '.join(missing)}")
    if not missing:
        return  # wine is the concern of the steps that run it
    how = "run scripts/install-windows-deps as root" if debian else f"needs the MinGW-w64 {arch.name} compiler"
    raise Skipped(f"missing {' '.join(missing)} ({how})")


def wineserver():
    """The wine server; the 64-bit one serves 32-bit programs as well."""
    for name in ("wineserver64", "wineserver32"):
        path = os.path.join(WINE_DIR, name)
        if os.access(path, os.X_OK):
            return path
    return shutil.which("wineserver")


def check_wine_runs(arch):
    """Raises Skipped when this machine cannot run the architecture's wine."""
    if arch.name == "i686" and no_i386():
        raise Skipped("HUX_NO_I386 is set: the i686 runtime tests act as on a machine that cannot execute i386 code")
    if not os.path.exists(arch.loader) or wineserver() is None:
        raise Skipped(f"no {arch.loader} or wineserver (Debian package {arch.wine_package}; "
                      "run scripts/install-windows-deps as root)")
    try:
        r = run([arch.loader, "--version"], timeout=60, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    except OSError as e:
        what = "i386 code" if arch.bits == 32 else arch.loader
        raise Skipped(f"this machine cannot execute {what} ({arch.loader}: {e.strerror})") from e
    if r.returncode != 0:
        raise Skipped(f"{arch.loader} --version exited {r.returncode}: {(r.stderr or r.stdout).strip()[:200]}")


class Wine:
    """A throwaway wine prefix of one architecture under the work directory."""

    def __init__(self, arch, work):
        self.arch = arch
        self.work = work
        self.prefix = os.path.join(work, "prefix")
        self.server = wineserver()
        self.env = dict(os.environ)
        self.env.update(WINEPREFIX=self.prefix, WINEARCH=arch.winearch, WINELOADER=arch.loader, WINESERVER=self.server,
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("DISPLAY", None)
        # A fresh log for each step: what the wine server writes adds up.
        self.log = os.path.join(work, "wine.log")
        open(self.log, "w").close()
        self.ready = os.path.join(self.prefix, "hux-ports-mapped")
        # COMn in the prefix lead to these links; each simulated controller
        # makes its link to the pseudo-terminal it serves.
        self.links = {"COM1": os.path.join(work, "line-com1"), "COM2": os.path.join(work, "line-com2")}

    def _quiet(self, cmd, timeout):
        # Wine's server and services inherit the standard streams of the
        # process that starts them: give them the log file, never a pipe.
        with open(self.log, "a") as log:
            return run(cmd, timeout=timeout, env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def _log_tail(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                lines = [line.strip() for line in f if line.strip()]
            return lines[-1][:200] if lines else "nothing logged"
        except OSError:
            return "no log"

    def create(self):
        """Makes the prefix once; a wine that cannot make one skips the step."""
        if os.path.exists(self.ready):
            return
        say(f"creating a {self.arch.winearch} wine prefix (the first run of wine is slow)")
        started = time.monotonic()
        self.stop()
        shutil.rmtree(self.prefix, ignore_errors=True)
        try:
            r = self._quiet([self.arch.loader, "wineboot", "-i"], timeout=600)
        except Failed as e:
            self.stop()
            raise Skipped(f"{self.arch.loader} could not make a {self.arch.winearch} prefix: {e}") from e
        if r.returncode != 0:
            self.stop()
            raise Skipped(f"{self.arch.loader} could not make a {self.arch.winearch} prefix (wineboot -i exited "
                          f"{r.returncode}: {self._log_tail()}; see {self.log})")
        # wine rebuilds dosdevices/comN from this key each time it starts.
        for port, link in self.links.items():
            r = self._quiet([self.arch.loader, "reg", "add", r"HKLM\Software\Wine\Ports", "/v", port, "/t",
                             "REG_SZ", "/d", link, "/f"], timeout=WINE_TIMEOUT)
            if r.returncode != 0:
                self.stop()
                raise Skipped(f"could not map {port} in the wine prefix ({self._log_tail()}; see {self.log})")
        self.stop()
        with open(self.ready, "w") as f:
            f.write("COM1 COM2\n")
        say(f"wine prefix ready in {time.monotonic() - started:.0f} s; COM1 and COM2 lead to "
            + ", ".join(self.links.values()))

    def start(self):
        self.create()
        with open(self.log, "a") as log:
            # Goes into the background itself; a server already running for
            # this prefix makes it exit at once.
            server = subprocess.Popen([self.server, "-p"], env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                                      stderr=log, start_new_session=True)
            try:
                server.wait(timeout=60)
            except subprocess.TimeoutExpired:
                pass
        # The first program starts wine's services; let that be one whose
        # output goes to the log.
        self._quiet([self.arch.loader, "wineboot"], timeout=300)

    def stop(self):
        self._quiet([self.server, "-k"], timeout=60)
        self._quiet([self.server, "-w"], timeout=60)

    def program(self, exe, args, timeout=WINE_TIMEOUT, cwd=None):
        return run([self.arch.loader, exe] + args, timeout=timeout, env=self.env, stdin=subprocess.DEVNULL,
                   capture_output=True, cwd=cwd)


def win_path(path):
    return "Z:" + path.replace("/", "\\")


# ---------------------------------------------------------------- build

PRODUCTS = ("HUXDRVR.dll", "KELVOR.DLL", "huxhost.exe", "probe.exe")


def step_build(args):
    arch = args.arch
    ensure_compilers(arch, args.source, install=True)
    cross = os.path.join(args.work, "cross")
    toolchain = os.path.join(args.source, "cmake", arch.toolchain)
    say(f"cross build for {arch.name} in {cross}")
    r = run(["cmake", "-S", args.source, "-B", cross, f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", "-DCMAKE_BUILD_TYPE=Release",
             "-DHUX_WERROR=ON", "-DHUX_TESTS=OFF", "-DHUX_BENCH=OFF", "-DHUX_FUZZ=OFF"],
            timeout=300, capture_output=True, text=True)
    if r.returncode != 0:
        say(r.stdout + r.stderr)
        raise Failed("configuring the cross build failed")
    r = run(["cmake", "--build", cross, "-j2"], timeout=1200, capture_output=True, text=True)
    if r.returncode != 0:
        say(r.stdout[-6000:] + r.stderr[-6000:])
        raise Failed("the cross build failed")
    bindir = os.path.join(cross, "bin")
    for name in PRODUCTS:
        if not os.path.exists(os.path.join(bindir, name)):
            raise Failed(f"the cross build made no {name}")
    say("built " + " ".join(PRODUCTS))


def bin_dir(args):
    path = os.path.join(args.work, "cross", "bin")
    if not all(os.path.exists(os.path.join(path, name)) for name in PRODUCTS):
        raise Failed(f"no {args.arch.name} cross build: the step 'build' has not run")
    return path


# ---------------------------------------------------------------- exports


def objdump(arch, path):
    r = run([arch.tool("objdump"), "-p", path], timeout=60, capture_output=True, text=True)
    if r.returncode != 0:
        raise Failed(f"objdump -p {path} failed: {r.stderr}")
    return r.stdout


def exports_of(dump):
    """([(ordinal, name)], number of entries in the export address table)."""
    if "[Ordinal/Name Pointer] Table" not in dump:
        return [], 0
    base = int(re.search(r"Ordinal Base\s+(\d+)", dump).group(1))
    addresses, names = dump.split("[Ordinal/Name Pointer] Table", 1)
    entries = len(re.findall(r"^\s*\[\s*\d+\] \+base\[", addresses, re.M))
    # The name table pairs each name with its index in the address table.
    named = re.findall(r"^\s*\[\s*(\d+)\]\s+(\S+)\s*$", names.split("\n\n", 1)[0], re.M)
    return [(int(i) + base, n) for i, n in named], entries


def imports_of(dump):
    """{dll name: [member names]} from objdump's import tables."""
    table = {}
    current = None
    for line in dump.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            current = m.group(1)
            table[current] = []
            continue
        m = re.match(r"\s*[0-9a-f]+\s+\d+\s+(\S+)\s*$", line)
        if current is not None and m:
            table[current].append(m.group(1))
        elif current is not None and not line.strip():
            current = None if table[current] else current
    return table


def step_exports(args):
    arch = args.arch
    ensure_compilers(arch, args.source)
    bindir = bin_dir(args)
    failures = []

    def check(ok, what):
        say(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    pe = "PE32+" if arch.bits == 64 else "PE32"
    dumps = {name: objdump(arch, os.path.join(bindir, name)) for name in PRODUCTS}
    for name, dump in dumps.items():
        check(f"file format {arch.file_format}" in dump and re.search(r"^Magic\s+" + arch.magic, dump, re.M),
              f"{name} is a {arch.bits}-bit module ({arch.file_format}, {pe})")
    dump = dumps["HUXDRVR.dll"]
    check(re.search(r"^Name\s+[0-9a-f]+\s+HUXDRVR\.dll$", dump, re.M) is not None, "its module name is HUXDRVR.dll")
    exports, entries = exports_of(dump)
    say(f"     exports: {exports}, {entries} address table entries")
    check(exports == [(1, "HuxMain")] and entries == 1, "exactly one export: HuxMain at ordinal 1, undecorated")
    imports = imports_of(dump)
    say(f"     imports: { {k: len(v) for k, v in imports.items()} }")
    check(imports.get("KELVOR.DLL") == ["err"], "err, and only err, imported from KELVOR.DLL")
    others = [d for d in imports if d != "KELVOR.DLL" and d.lower() not in SYSTEM_DLLS]
    check(not others, f"no other non-system import (found: {others})")
    check(not any(re.match(r"(libgcc|libstdc\+\+|libwinpthread)", d, re.I) for d in imports),
          "no MinGW runtime DLL (libgcc, libstdc++, libwinpthread linked in)")

    knames = [n for _, n in exports_of(dumps["KELVOR.DLL"])[0]]
    check("err" in knames, f"KELVOR.DLL exports err ({knames})")
    himports = imports_of(dumps["huxhost.exe"])
    check("HUXDRVR.dll" not in himports and "KELVOR.DLL" in himports,
          "huxhost.exe links KELVOR.DLL and loads HUXDRVR.dll at run time")
    hothers = [d for d in himports if d != "KELVOR.DLL" and d.lower() not in SYSTEM_DLLS]
    check(not hothers, f"huxhost.exe needs no other non-system DLL (found: {hothers})")
    if failures:
        raise Failed(f"{len(failures)} check(s) failed")


# ---------------------------------------------------------------- probe


def step_probe(args):
    check_wine_runs(args.arch)
    ensure_compilers(args.arch, args.source)
    bindir = bin_dir(args)
    wine = Wine(args.arch, args.work)
    wine.start()
    try:
        r = wine.program(os.path.join(bindir, "probe.exe"), ["HUXDRVR.dll"], cwd=bindir)
    finally:
        wine.stop()
    out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    sys.stdout.write(out)
    if r.returncode != 0 or not out.rstrip().endswith("PASS: 0 failed"):
        raise Failed(f"probe.exe exited {r.returncode}")


# ---------------------------------------------------------------- scenarios


class Sim:
    """A ps4sim on a new pseudo-terminal, linked from `link`."""

    def __init__(self, ps4sim, link, options, trace):
        if os.path.lexists(link):
            os.remove(link)
        self.trace = trace
        cmd = [ps4sim, "--link", link, "--trace", trace, "--quiet"] + options
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.path = self.proc.stdout.readline().strip()
        if not self.path.startswith("/dev/"):
            self.stop()
            raise Failed(f"ps4sim did not start: {' '.join(cmd)}: {self.proc.stderr.read()}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def frames(self):
        with open(self.trace, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()


def parse_scenario(path):
    """Directives (#! key: value) and the script lines for huxhost."""
    directives = {}
    lines = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"#!\s*([\w-]+):\s*(.*)$", line.rstrip("\n"))
            if m:
                directives.setdefault(m.group(1), []).append(m.group(2))
            else:
                lines.append(line)
    return directives, "".join(lines)


def normalise(text, names):
    text = text.replace("\r\n", "\n")
    for raw, shown in names:
        text = text.replace(raw, shown)
    return text


def run_scenario(args, name, path, wine, bindir):
    directives, script = parse_scenario(path)
    sim_options = " ".join(directives.get("sim", [])).split()
    sim2_options = directives.get("sim2")
    out_dir = os.path.join(args.work, "scenarios", name)
    os.makedirs(out_dir, exist_ok=True)
    golden_dir = os.path.join(args.source, "tests", "wine", "golden")
    results = {}
    for platform in ("linux", "wine"):
        sims = [Sim(args.ps4sim, wine.links["COM1"] if platform == "wine" else os.path.join(out_dir, "lin-line1"),
                    sim_options, os.path.join(out_dir, f"{platform}.trace"))]
        if sim2_options is not None:
            sims.append(Sim(args.ps4sim, wine.links["COM2"] if platform == "wine" else os.path.join(out_dir, "lin-line2"),
                            " ".join(sim2_options).split(), os.path.join(out_dir, f"{platform}.trace2")))
        try:
            if platform == "wine":
                port, port2 = "COM1", "COM2"
            else:
                port, port2 = sims[0].path, sims[1].path if len(sims) > 1 else "-"
            text = script.replace("@PORT2@", port2)
            script_file = os.path.join(out_dir, f"{platform}.script")
            with open(script_file, "w", encoding="utf-8") as f:
                f.write(text)
            started = time.monotonic()
            if platform == "wine":
                r = wine.program(os.path.join(bindir, "huxhost.exe"), ["--port", port, "script", win_path(script_file)],
                                 cwd=bindir)
            else:
                r = run([args.huxhost, "--port", port, "script", script_file], timeout=WINE_TIMEOUT,
                        stdin=subprocess.DEVNULL, capture_output=True)
            seconds = time.monotonic() - started
        finally:
            for sim in sims:
                sim.stop()
        names = [(port2, "@PORT2@")] if sim2_options is not None else []
        transcript = normalise(r.stdout.decode("utf-8", "replace"), names + [(port, "$PORT")])
        transcript += f"exit {r.returncode}\n"
        with open(os.path.join(out_dir, f"{platform}.txt"), "w", encoding="utf-8") as f:
            f.write(transcript)
        frames = sims[0].frames() + (sims[1].frames() if len(sims) > 1 else [])
        results[platform] = (transcript, frames, r.stderr.decode("utf-8", "replace"), seconds)

    failures = []
    for platform in ("linux", "wine"):
        # Where wine differs from Windows, the wine run has a golden file of
        # its own; the Linux run keeps to the common one.
        own = platform == "wine" and "wine-differs" in directives
        golden = os.path.join(golden_dir, f"{name}.wine.txt" if own else f"{name}.txt")
        transcript = results[platform][0]
        if args.update and (platform == "linux" or own):
            with open(golden, "w", encoding="utf-8") as f:
                f.write(transcript)
        expected = open(golden, encoding="utf-8").read() if os.path.exists(golden) else ""
        if transcript != expected:
            failures.append(f"{platform} transcript differs from {os.path.relpath(golden, args.source)}")
            diff = run(["diff", "-u", golden, os.path.join(out_dir, f"{platform}.txt")], timeout=30,
                       capture_output=True, text=True)
            say(diff.stdout[:8000])
            if results[platform][2].strip():
                say(f"{platform} stderr:\n{results[platform][2][-3000:]}")
    if results["linux"][1] != results["wine"][1]:
        failures.append("the controller saw different frames from the DLL than from the Linux library")
        diff = run(["diff", "-u", os.path.join(out_dir, "linux.trace"), os.path.join(out_dir, "wine.trace")], timeout=30,
                   capture_output=True, text=True)
        say(diff.stdout[:8000])
    for note in directives.get("wine-differs", []):
        say(f"     note: wine differs from Windows here: {note}")
    verdict = "FAIL" if failures else "ok  "
    say(f"{verdict} {name}: {len(results['wine'][1])} frames, linux {results['linux'][3]:.1f} s, "
        f"wine {results['wine'][3]:.1f} s")
    for f in failures:
        say(f"     {f}")
    return not failures


def step_scenarios(args):
    check_wine_runs(args.arch)
    ensure_compilers(args.arch, args.source)
    bindir = bin_dir(args)
    for tool in (args.ps4sim, args.huxhost):
        if not tool or not os.path.exists(tool):
            raise Failed(f"native tool missing: {tool}")
    scen_dir = os.path.join(args.source, "tests", "wine", "scenarios")
    names = sorted(f[:-4] for f in os.listdir(scen_dir) if f.endswith(".hux"))
    if args.only:
        names = [n for n in names if n in args.only]
    wine = Wine(args.arch, args.work)
    wine.start()
    ok = True
    try:
        for name in names:
            ok = run_scenario(args, name, os.path.join(scen_dir, name + ".hux"), wine, bindir) and ok
    finally:
        wine.stop()
    if not ok:
        raise Failed("some scenarios failed")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("step", choices=["build", "exports", "probe", "scenarios"])
    parser.add_argument("--arch", required=True, choices=sorted(ARCHES), help="the Windows architecture")
    parser.add_argument("--source", required=True, help="the source tree")
    parser.add_argument("--work", required=True,
                        help="where the cross builds and wine prefixes live (one directory per architecture)")
    parser.add_argument("--ps4sim", help="the native ps4sim")
    parser.add_argument("--huxhost", help="the native huxhost")
    parser.add_argument("--only", nargs="*", help="scenarios to run (default: all)")
    parser.add_argument("--update", action="store_true", help="write the golden transcripts from this run")
    args = parser.parse_args()
    args.source = os.path.abspath(args.source)
    args.work = os.path.join(os.path.abspath(args.work), args.arch)
    args.arch = ARCHES[args.arch]
    os.makedirs(args.work, exist_ok=True)

    started = time.monotonic()
    try:
        {"build": step_build, "exports": step_exports, "probe": step_probe, "scenarios": step_scenarios}[args.step](args)
    except Skipped as e:
        say(f"SKIPPED: {e}")
        return SKIP
    except Failed as e:
        say(f"FAILED: {e}")
        return 1
    say(f"{args.arch.name} {args.step}: done in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
