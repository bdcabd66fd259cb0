# Shared by the packaging tests: failure reporting, a scratch folder, the checks of the program.
set -euo pipefail

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Tools that scripts/setup.sh installs; without them the checks would pass vacuously.
need() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh" >&2; exit 1; }
    done
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zqk-packaging.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Runs a command quietly, showing its output only when it fails.
quiet() {
    local log="$scratch/quiet.log"
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        echo "FAIL: $*" >&2
        exit 1
    fi
}

# The program's version comes from the CMake project; the instrument's from the simulator.
check_version() {
    local program=$1 version=$2 got
    if ! got=$("$program" --version 2>&1); then
        fail "$program --version failed: $got"
        return
    fi
    local want="zqk3907-sim $version
simulates ZQK 3907 (ver.10.14)"
    [[ "$got" == "$want" ]] || fail "$program --version printed '$got', not '$want'"
}

finish() {
    if ((failures)); then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    echo "all checks passed"
}
