# Shared by the scripts: install what is missing (as root, with apt-get).
# shellcheck shell=bash

say() { printf '==> %s\n' "$*"; }

# ensure_packages PKG...: installs the Debian packages that are not installed.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        say "missing packages: ${missing[*]} (run as root to install them, or install them yourself)"
        return 1
    fi
    say "installing ${missing[*]} with apt-get"
    if [ -z "${HUX_APT_UPDATED:-}" ]; then
        apt-get update -qq >/dev/null
        export HUX_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The packages every build needs; the last three for the Python binding
# (left out of a build without pybind11 and Python's headers) and its tests.
BUILD_PACKAGES=(cmake make g++ libgtest-dev libgmock-dev python3 libcli11-dev nlohmann-json3-dev
    pybind11-dev python3-dev python3-pytest)
# huxgate (left out of a build without its libraries) and the Modbus clients
# its tests run; pymodbus needs serial-asyncio even for TCP. The MQTT front
# is on libmosquitto; its tests start mosquitto brokers of their own. The
# HTTP front is on cpp-httplib, prometheus-cpp and OpenSSL; its tests load
# the status page in Chromium and check the metrics with promtool
# (prometheus), and make a certificate with openssl.
GATEWAY_PACKAGES=(pkg-config libmodbus-dev libtomlplusplus-dev libcli11-dev mbpoll python3-pymodbus
    python3-serial-asyncio libmosquitto-dev mosquitto mosquitto-clients libcpp-httplib-dev prometheus-cpp-dev
    libssl-dev openssl chromium prometheus)

# The packages and their tests: man pages from --help, Debian packages with
# computed dependencies, the zips' listing; lintian to check the packages.
PACKAGE_PACKAGES=(help2man gzip groff-base dpkg-dev file unzip pkg-config)

# ctest_skipped LOG: the names of the tests a ctest run skipped, one a line
# (the entries "(Skipped)" of its closing list "The following tests did not
# run:"; a skipping test exits with its SKIP_RETURN_CODE).
ctest_skipped() {
    awk '/^The following tests did not run:/ { list = 1; names = ""; next }
         list && /^[[:space:]]+[0-9]+ - / {
             if ($0 ~ / \(Skipped\)$/) {
                 sub(/^[[:space:]]+[0-9]+ - /, ""); sub(/ \(Skipped\)$/, ""); names = names $0 "\n"
             }
             next
         }
         { list = 0 }
         END { printf "%s", names }' "$1"
}

# ctest_totals LOG: "PASSED FAILED SKIPPED" of a ctest run. ctest's own line
# "N tests failed out of M" counts a skipped test among the ones that passed.
ctest_totals() {
    local total failures skipped
    total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$1" | tail -n 1)
    failures=$(sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' "$1" | tail -n 1)
    skipped=$(ctest_skipped "$1" | grep -c . || true)
    echo "$((${total:-0} - ${failures:-0} - skipped)) ${failures:-0} $skipped"
}

# ctest_skip_reasons BUILD_DIR NAME...: one line per skipped test with the
# reason it gave (its output line "SKIPPED: why"), from ctest's log.
ctest_skip_reasons() {
    local log="$1/Testing/Temporary/LastTest.log" name reason
    shift
    for name in "$@"; do
        reason=$(awk -v test="$name" '/^[0-9]+\/[0-9]+ Test: / { current = substr($0, index($0, " Test: ") + 7) }
                                      current == test && /^SKIPPED/ { sub(/^SKIPPED:? */, ""); print; exit }' \
            "$log" 2>/dev/null || true)
        echo "skipped: $name${reason:+ ($reason)}"
    done
}
