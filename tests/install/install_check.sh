#!/usr/bin/env bash
# Installs and packages this build the way users get it, then uses what came
# out. One step per call, each a ctest entry:
#   stage      cmake --install into WORK/stage; the layout, the driver's
#              dynamic interface there, no RUNPATH in the libraries, LICENSE
#   pkgconfig  a host linked with the driver through huxdrvr.pc
#   cmake      two hosts through find_package(huxdrvr): linked, and dlopen
#   programs   the staged huxhost: info, read on the embedded simulated
#              controller, read on the staged ps4sim; the staged huxgate
#              checks the staged example configuration; the staged Python
#              package reads on the staged ps4sim with the staged driver
#   man        the staged man pages render cleanly and name every option of
#              their program's --help
#   deb        the Debian packages of a /usr build (python3-huxdrvr too when
#              the build has the Python binding): their dependencies and
#              copyright files, then installed with dpkg (as root; else, or
#              with HUX_DEB_UNPACK=1 in the environment, unpacked with dpkg-deb
#              -x), huxhost info and a read with the Python package from them,
#              removed again
#   zip ARCH   the zip of the wine tests' cross build of ARCH (i686, x86_64):
#              its content and the architecture of its modules
# A step that cannot run here prints "SKIPPED: why" and exits with 77.
#
# usage: install_check.sh STEP SOURCE BUILD WORK [ARCH]
set -euo pipefail

step=$1
source_dir=$2
build_dir=$3
work=$4
arch=${5:-}
stage=$work/stage
SKIP=77

fail() {
    echo "FAIL: $*"
    exit 1
}
skip() {
    echo "SKIPPED: $*"
    exit $SKIP
}
# The staged tree's directories, as the build configured them.
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }
libdir=$(cache CMAKE_INSTALL_LIBDIR)
libdir=${libdir:-lib}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
# The Python version of the build's binding; empty when it has none.
python_version=$(cache HUX_PYTHON_VERSION)

# Imports huxdrvr, says which driver and ps4sim it found, reads a word from
# a simulated controller.
python_read='
import huxdrvr
print("driver", huxdrvr.driver_file())
print("ps4sim", huxdrvr.find_ps4sim())
with huxdrvr.Simulator(memory={"MW00040": 0x1234}) as sim, huxdrvr.connect(sim.port) as plc:
    print("MW00040", plc.read("MW00040"))
'

need_stage() {
    [ -f "$stage/$libdir/libhuxdrvr.so" ] || fail "no staged install in $stage: the step 'stage' has not run"
}

# The hosts here must find everything through what was installed.
unset LD_LIBRARY_PATH

step_stage() {
    rm -rf "$stage"
    cmake --install "$build_dir" --prefix "$stage" >"$work/install.log" || {
        cat "$work/install.log"
        fail "cmake --install failed"
    }
    local f
    for f in "$libdir/libhuxdrvr.so" "$libdir/libkelvor.so" include/huxdrvr.h include/kelvor.h \
        "$libdir/pkgconfig/huxdrvr.pc" "$libdir/cmake/huxdrvr/huxdrvrConfig.cmake" \
        "$libdir/cmake/huxdrvr/huxdrvrConfigVersion.cmake" "$libdir/cmake/huxdrvr/huxdrvrTargets.cmake" \
        bin/huxhost bin/ps4sim share/doc/huxdrvr/README.md share/doc/huxdrvr/docs/windows.md \
        share/doc/huxdrvr/LICENSE; do
        [ -e "$stage/$f" ] || fail "not installed: $f"
    done
    if [ -n "$python_version" ]; then
        for f in __init__.py _config.py _huxdrvr.pyi py.typed; do
            [ -e "$stage/lib/python$python_version/dist-packages/huxdrvr/$f" ] || fail "not installed: the Python package's $f"
        done
    fi
    if [ -e "$build_dir/bin/huxgate" ]; then
        for f in bin/huxgate etc/huxgate/huxgate.toml lib/systemd/system/huxgate.service; do
            [ -e "$stage/$f" ] || fail "not installed: $f"
        done
        grep -qx "ExecStart=/.*/bin/huxgate --config /.*etc/huxgate/huxgate.toml" \
            "$stage/lib/systemd/system/huxgate.service" || fail "the unit names no installed paths"
    fi
    # The installed driver keeps its interface and carries no search path;
    # the programs find the libraries beside them through theirs.
    "$source_dir/tests/host/check_library.sh" "$stage/$libdir/libhuxdrvr.so" "$stage/$libdir"
    local lib
    for lib in libhuxdrvr.so libkelvor.so; do
        if readelf -d "$stage/$libdir/$lib" | grep -E 'RPATH|RUNPATH' >/dev/null; then
            fail "$lib carries a search path: $(readelf -d "$stage/$libdir/$lib" | grep -E 'RPATH|RUNPATH')"
        fi
    done
    readelf -d "$stage/bin/huxhost" | grep -F "[\$ORIGIN/../$libdir]" >/dev/null || fail "huxhost has no RUNPATH to ../$libdir"
    # The prefix given at install time is the one huxdrvr.pc names.
    grep -qx "prefix=$stage" "$stage/$libdir/pkgconfig/huxdrvr.pc" || fail "huxdrvr.pc: $(head -n 1 "$stage/$libdir/pkgconfig/huxdrvr.pc")"
    echo "staged in $stage"
}

# The device name the staged huxhost reports, to compare the consumers with.
expected_name() {
    "$stage/bin/huxhost" -q info | sed -n 's/^device name   //p'
}

step_pkgconfig() {
    need_stage
    command -v pkg-config >/dev/null || skip "no pkg-config (Debian: pkg-config)"
    command -v cc >/dev/null || skip "no C compiler"
    export PKG_CONFIG_PATH=$stage/$libdir/pkgconfig
    [ "$(pkg-config --modversion huxdrvr)" = "$version" ] || fail "pkg-config --modversion: $(pkg-config --modversion huxdrvr)"
    local out=$work/pkgconfig
    mkdir -p "$out"
    # shellcheck disable=SC2046
    cc -std=c11 -Wall -Werror -o "$out/linked" "$source_dir/tests/install/consumer/consumer.c" \
        $(pkg-config --cflags --libs huxdrvr) -Wl,-rpath,"$(pkg-config --variable=libdir huxdrvr)"
    check_consumer "$out/linked"
}

step_cmake() {
    need_stage
    command -v cc >/dev/null || skip "no C compiler"
    local out=$work/cmake
    rm -rf "$out"
    cmake -S "$source_dir/tests/install/consumer" -B "$out" -DCMAKE_PREFIX_PATH="$stage" \
        -DCMAKE_C_FLAGS="-Wall -Werror" >"$work/cmake-consumer.log" 2>&1 &&
        cmake --build "$out" >>"$work/cmake-consumer.log" 2>&1 || {
        cat "$work/cmake-consumer.log"
        fail "the find_package consumer does not build"
    }
    check_consumer "$out/linked"
    check_consumer "$out/loader"
    readelf -d "$out/linked" | grep -F '[libhuxdrvr.so]' >/dev/null || fail "linked does not need libhuxdrvr.so"
    if readelf -d "$out/loader" | grep -F '[libhuxdrvr.so]' >/dev/null; then fail "loader links the driver"; fi
}

check_consumer() {
    local got want
    got=$("$1") || fail "$(basename "$1") failed: $got"
    want="device name   $(expected_name)"
    [ "$got" = "$want" ] || fail "$(basename "$1"): '$got', huxhost says '$want'"
    echo "$(basename "$1"): $got"
}

step_programs() {
    need_stage
    local host=$stage/bin/huxhost
    "$host" -q info | grep '^device name   .' >/dev/null || fail "huxhost info: $("$host" info 2>&1)"
    local out
    out=$("$host" -q --sim-poke 100C=41 read MB00012) || fail "huxhost read (embedded): $out"
    grep -q 'MB00012.*65' <<<"$out" || fail "huxhost read (embedded) MB00012: $out"
    echo "embedded: $out"

    # The staged ps4sim on a pseudo-terminal, the staged huxhost on its line.
    local sim_out=$work/ps4sim.out
    "$stage/bin/ps4sim" --poke 1040=34,12 >"$sim_out" 2>"$work/ps4sim.err" &
    local sim=$!
    # shellcheck disable=SC2064
    trap "kill $sim 2>/dev/null || true" EXIT
    local port=""
    for _ in $(seq 100); do
        port=$(head -n 1 "$sim_out")
        [ -n "$port" ] && break
        sleep 0.05
    done
    [ -n "$port" ] || fail "ps4sim printed no path: $(cat "$work/ps4sim.err")"
    [ ${#port} -le 11 ] || port=${port#/dev/}
    out=$("$host" -q --port "$port" read MW00064) || fail "huxhost --port $port read: $out"
    grep -q 'MW00064.*4660' <<<"$out" || fail "huxhost read MW00064 on ps4sim: $out"
    echo "ps4sim on $port: $out"

    # The staged Python package, with nothing but what was installed: the
    # driver through its RUNPATH, the staged ps4sim as its Simulator.
    if [ -n "$python_version" ]; then
        out=$(PYTHONPATH=$stage/lib/python$python_version/dist-packages /usr/bin/python3 -c "$python_read") ||
            fail "the staged Python package: $out"
        grep -qx "driver $stage/$libdir/libhuxdrvr.so" <<<"$out" || fail "the staged Python package runs another driver: $out"
        grep -qx "ps4sim $stage/bin/ps4sim" <<<"$out" || fail "the staged Python package runs another ps4sim: $out"
        grep -qx "MW00040 4660" <<<"$out" || fail "the staged Python package read: $out"
        echo "python: $(tr '\n' ' ' <<<"$out")"
    fi

    # The staged huxgate takes the staged example configuration.
    if [ -x "$stage/bin/huxgate" ]; then
        out=$("$stage/bin/huxgate" --config "$stage/etc/huxgate/huxgate.toml" --check 2>&1) ||
            fail "huxgate --check on the example configuration: $out"
        grep '^ *poll cycle: ' <<<"$out" >/dev/null || fail "huxgate --check printed no poll cycle: $out"
        echo "huxgate --check: $(grep -o 'poll cycle: .*' <<<"$out")"
    fi
}

step_man() {
    need_stage
    grep -q '^HUX_MAN_PAGES:INTERNAL=ON' "$build_dir/CMakeCache.txt" ||
        skip "no help2man when this build was configured (Debian: help2man)"
    command -v groff >/dev/null || skip "no groff to render the man pages (Debian: groff-base)"
    local program page text roff warnings option
    for program in huxhost ps4sim huxgate; do
        [ -x "$stage/bin/$program" ] || continue
        page=$stage/share/man/man1/$program.1.gz
        [ -f "$page" ] || fail "no man page $program(1)"
        warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1) || true
        [ -z "$warnings" ] || fail "$program(1): groff says: $warnings"
        text=$(zcat "$page" | groff -man -Tascii -P-cbou 2>/dev/null)
        grep -q "^NAME" <<<"$text" || fail "$program(1) has no NAME"
        grep -qE "^ +$program - ." <<<"$text" || fail "$program(1): no '$program - what' line"
        # Every long option the program's --help names is in its page (in
        # its source: the rendering may break a word at a hyphen).
        roff=$(zcat "$page" | sed 's/\\-/-/g; s/\\f[BIRP]//g')
        while read -r option; do
            grep -qF -- "$option" <<<"$roff" || fail "$program(1) does not mention $option"
        done < <("$stage/bin/$program" --help | grep -oE -- '--[a-z][a-z-]+' | sort -u)
        echo "$program(1): $(grep -c . <<<"$text") lines"
    done
}

step_deb() {
    command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null ||
        skip "no dpkg-deb or dpkg-shlibdeps (Debian: dpkg-dev)"
    local deb_build=$work/deb-build out=$work/debs
    # A build of its own, for the prefix /usr the packages install into.
    cmake -S "$source_dir" -B "$deb_build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
        -DHUX_TESTS=OFF -DHUX_BENCH=OFF >"$work/deb-build.log" 2>&1 &&
        cmake --build "$deb_build" -j2 >>"$work/deb-build.log" 2>&1 || {
        tail -n 40 "$work/deb-build.log"
        fail "the /usr build failed"
    }
    rm -rf "$out"
    (cd "$deb_build" && cpack -B "$out") >"$work/cpack.log" 2>&1 || {
        cat "$work/cpack.log"
        fail "cpack failed"
    }
    local arch_name runtime info
    arch_name=$(dpkg --print-architecture)
    runtime=$out/huxdrvr_${version}_${arch_name}.deb
    local dev=$out/huxdrvr-dev_${version}_${arch_name}.deb tools=$out/huxdrvr-tools_${version}_${arch_name}.deb
    local python=$out/python3-huxdrvr_${version}_${arch_name}.deb python_deb
    python_deb=$(sed -n 's/^HUX_PYTHON_VERSION:INTERNAL=//p' "$deb_build/CMakeCache.txt")
    local debs=("$runtime" "$dev" "$tools") deb package
    [ -z "$python_deb" ] || debs+=("$python")
    for deb in "${debs[@]}"; do
        [ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$out")"
        echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
        # Every package carries the licence.
        package=$(dpkg-deb -f "$deb" Package)
        dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/$package/copyright" >"$work/copyright" 2>/dev/null ||
            fail "$package has no /usr/share/doc/$package/copyright"
        grep -qx 'License: MIT' "$work/copyright" || fail "$package's copyright names no MIT licence"
    done
    # Computed: the C library for the driver; the tools' libraries; the
    # packages' own ties at this version. (Outputs are read whole: grep -q
    # on a pipe would stop its writer early.)
    local runtime_deps dev_deps tools_deps runtime_files
    runtime_deps=$(dpkg-deb -f "$runtime" Depends)
    dev_deps=$(dpkg-deb -f "$dev" Depends)
    tools_deps=$(dpkg-deb -f "$tools" Depends)
    runtime_files=$(dpkg-deb -c "$runtime")
    grep -q 'libc6 (>= ' <<<"$runtime_deps" || fail "huxdrvr does not depend on libc6"
    grep -q "huxdrvr (= $version)" <<<"$dev_deps" || fail "huxdrvr-dev does not depend on huxdrvr"
    grep -q "huxdrvr (= $version)" <<<"$tools_deps" || fail "huxdrvr-tools does not depend on huxdrvr"
    grep -q 'libstdc++6' <<<"$tools_deps" || fail "huxdrvr-tools does not depend on libstdc++6"
    if [ -e "$deb_build/bin/huxgate" ]; then
        [ "$(dpkg-deb -I "$tools" conffiles)" = /etc/huxgate/huxgate.toml ] || fail "huxgate.toml is no conffile"
    fi
    grep -q "usr/lib/.*/libhuxdrvr.so$" <<<"$runtime_files" || fail "huxdrvr holds no libhuxdrvr.so"
    if [ -n "$python_deb" ]; then
        # The driver at this version, the Python 3 it was built for; the tools for Simulator.
        local python_deps python_files next_minor
        python_deps=$(dpkg-deb -f "$python" Depends)
        python_files=$(dpkg-deb -c "$python")
        next_minor="${python_deb%%.*}.$((${python_deb#*.} + 1))"
        grep -q "huxdrvr (= $version)" <<<"$python_deps" || fail "python3-huxdrvr does not depend on huxdrvr"
        grep -qF "python3 (>= $python_deb~), python3 (<< $next_minor)" <<<"$python_deps" ||
            fail "python3-huxdrvr does not depend on Python $python_deb: $python_deps"
        [ "$(dpkg-deb -f "$python" Recommends)" = huxdrvr-tools ] || fail "python3-huxdrvr does not recommend huxdrvr-tools"
        grep -q "usr/lib/python3/dist-packages/huxdrvr/_huxdrvr\.cpython-.*\.so$" <<<"$python_files" ||
            fail "python3-huxdrvr holds no extension in /usr/lib/python3/dist-packages/huxdrvr"
    fi

    local installed=""
    installed=$(dpkg-query -W -f='${Package} ' huxdrvr huxdrvr-dev huxdrvr-tools python3-huxdrvr 2>/dev/null) || true
    if [ "$(id -u)" -eq 0 ] && [ -z "$installed" ] && [ -z "${HUX_DEB_UNPACK:-}" ]; then
        # Installed on this machine for the moment the checks take.
        trap 'dpkg --purge python3-huxdrvr huxdrvr-tools huxdrvr-dev huxdrvr >/dev/null 2>&1 || true' EXIT
        dpkg -i "${debs[@]}" >"$work/dpkg.log" 2>&1 || {
            cat "$work/dpkg.log"
            fail "dpkg -i failed"
        }
        info=$(/usr/bin/huxhost -q info) || fail "huxhost info from the packages: $info"
        grep -q '^device name   .' <<<"$info" || fail "huxhost info from the packages: $info"
        echo "dpkg -i, then /usr/bin/huxhost info:"
        head -n 2 <<<"$info"
        pkg-config --exists huxdrvr || fail "pkg-config finds no huxdrvr after dpkg -i"
        if [ -n "$python_deb" ]; then
            # From anywhere, as any script would: the system's Python, the
            # package's driver, the tools' ps4sim.
            info=$(cd / && env -u PYTHONPATH -u HUXDRVR_DRIVER -u HUXDRVR_PS4SIM /usr/bin/python3 -c "$python_read") ||
                fail "the Python package from the packages: $info"
            grep -qx "driver /usr/lib/.*/libhuxdrvr.so" <<<"$info" || fail "the Python package runs another driver: $info"
            grep -qx "ps4sim /usr/bin/ps4sim" <<<"$info" || fail "the Python package runs another ps4sim: $info"
            grep -qx "MW00040 4660" <<<"$info" || fail "the Python package read: $info"
            echo "then /usr/bin/python3 -c 'import huxdrvr ...': $(tr '\n' ' ' <<<"$info")"
        fi
        dpkg --purge python3-huxdrvr huxdrvr-tools huxdrvr-dev huxdrvr >"$work/dpkg.log" 2>&1 || {
            cat "$work/dpkg.log"
            fail "dpkg --purge failed"
        }
        trap - EXIT
        [ ! -e /usr/bin/huxhost ] && [ ! -e /etc/huxgate ] && [ ! -e /usr/lib/python3/dist-packages/huxdrvr ] ||
            fail "files left after dpkg --purge"
        echo "removed again"
    else
        # Unpacked into a staging root instead.
        local root=$work/deb-root
        [ -z "$installed" ] || echo "already installed here ($installed): unpacked instead"
        rm -rf "$root"
        for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
        local lib
        lib=$(dirname "$(find "$root/usr/lib" -name libhuxdrvr.so | head -n 1)")
        info=$(LD_LIBRARY_PATH=$lib "$root/usr/bin/huxhost" -q --driver "$lib/libhuxdrvr.so" info) ||
            fail "huxhost info from the unpacked packages: $info"
        echo "dpkg-deb -x, then huxhost info:"
        head -n 2 <<<"$info"
        if [ -n "$python_deb" ]; then
            info=$(PYTHONPATH=$root/usr/lib/python3/dist-packages LD_LIBRARY_PATH=$lib HUXDRVR_PS4SIM=$root/usr/bin/ps4sim \
                /usr/bin/python3 -c "$python_read") || fail "the Python package from the unpacked packages: $info"
            grep -qx "MW00040 4660" <<<"$info" || fail "the Python package read: $info"
            echo "then the Python package: $(tr '\n' ' ' <<<"$info")"
        fi
    fi
}

step_zip() {
    local cross=$build_dir/tests/wine/$arch/cross
    local bits format
    case $arch in
    i686) bits=win32 format=pei-i386 ;;
    x86_64) bits=win64 format=pei-x86-64 ;;
    *) fail "unknown architecture '$arch'" ;;
    esac
    [ -f "$cross/bin/HUXDRVR.dll" ] || skip "no $arch cross build (the wine test's build step was skipped)"
    command -v unzip >/dev/null || skip "no unzip (Debian: unzip)"
    local out=$work/zip-$arch
    rm -rf "$out"
    (cd "$cross" && cpack -G ZIP -B "$out") >"$work/cpack-$arch.log" 2>&1 || {
        cat "$work/cpack-$arch.log"
        fail "cpack -G ZIP failed"
    }
    local zip=$out/huxdrvr-$version-$bits.zip top=huxdrvr-$version-$bits
    [ -f "$zip" ] || fail "no $(basename "$zip"): $(ls "$out")"
    unzip -l "$zip"
    local f
    for f in HUXDRVR.dll KELVOR.DLL huxhost.exe huxdrvr.h kelvor.h README.md LICENSE docs/windows.md; do
        unzip -l "$zip" "$top/$f" >/dev/null || fail "$(basename "$zip") lacks $top/$f"
    done
    if unzip -l "$zip" | grep probe.exe >/dev/null; then fail "the test host probe.exe is in the zip"; fi
    rm -rf "$out/x"
    unzip -q "$zip" -d "$out/x"
    local objdump=${arch}-w64-mingw32-objdump
    command -v "$objdump" >/dev/null || objdump=objdump
    for f in HUXDRVR.dll KELVOR.DLL huxhost.exe; do
        "$objdump" -f "$out/x/$top/$f" | grep "file format $format" >/dev/null ||
            fail "$f is not $format: $("$objdump" -f "$out/x/$top/$f")"
        echo "$f: $format$(command -v file >/dev/null && file -b "$out/x/$top/$f" | sed 's/^/, /')"
    done
    # Stripping for the zip keeps the driver's export.
    "$objdump" -p "$out/x/$top/HUXDRVR.dll" | grep -E '\] HuxMain(@4)?$' >/dev/null ||
        fail "the zipped HUXDRVR.dll exports no HuxMain"
}

mkdir -p "$work"
case $step in
stage | pkgconfig | cmake | programs | man | deb | zip) "step_$step" ;;
*) fail "unknown step '$step'" ;;
esac
