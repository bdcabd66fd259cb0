#!/usr/bin/env bash
# The Python package as a user has it: installed with pip from the source, offline, then a host's
# pytest suite run with its plugin under `zqk3907-sim host --`, 16 tests at once. Afterwards
# nothing of the simulators may be left: no process, no folder, no socket, no link.
# With DOC=FILE, the suite is FILE's ```python blocks, each a test module, run as written.
# Usage: [DOC=FILE] suite_test.sh BUILD_DIR SOURCE_DIR [PYTEST ARGS...]
set -euo pipefail
build=$(cd "$1" && pwd -P) source=$(cd "$2" && pwd -P)
shift 2
python=/usr/bin/python3
scratch=$(mktemp -d "$build/python-suite.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}

# pip builds in the folder it installs from: a copy, so that the source stays clean.
cp -r "$source/python" "$scratch/src"
"$python" -m pip install --quiet --no-build-isolation --no-index --no-deps \
    --target "$scratch/site" "$scratch/src" 2>&1 | grep -v "as the 'root' user" || true
[[ -f $scratch/site/zqk3907sim/plugin.py ]] || fail "pip did not install the package"

suite=$source/tests/python
if [[ -n ${DOC:-} ]]; then
    suite=$scratch/doc
    mkdir "$suite"
    awk -v dir="$suite" '/^```python$/ { file = dir "/test_example_" ++n ".py"; next }
        file && /^```$/ { file = ""; next }
        file { print > file }' "$DOC"
    [[ -s $suite/test_example_1.py ]] || fail "no python example in $DOC"
fi

# The simulators' folders go to this TMPDIR; the suite's own caches stay out of the source.
mkdir "$scratch/tmp"
export TMPDIR=$scratch/tmp PYTHONPATH=$scratch/site PYTHONDONTWRITEBYTECODE=1
export PATH=$build/bin:$PATH
cd "$scratch"
status=0
# setsid: the suite's processes are a session of their own, to be looked for afterwards.
setsid "$build/bin/zqk3907-sim" host -- "$python" -m pytest -p no:cacheprovider \
    --basetemp "$scratch/pytest" -W "ignore::DeprecationWarning:serial.rfc2217" --rootdir "$suite" "$@" "$suite" || status=$?
[[ $status -eq 0 ]] || fail "the suite failed (status $status)"

left=$(pgrep -a -f "^$build/bin/zqk3907-sim --headless .*$scratch/tmp" || true)
[[ -z $left ]] || fail "simulators left running:$(printf '\n  %s' "$left")"
# The folder where simulators name their ports for `host` is the user's and stays, empty.
left=$(find "$scratch/tmp" -mindepth 1 ! -path "$scratch/tmp/zqk3907-sim-$(id -u)")
[[ -z $left ]] || fail "left in TMPDIR:$(printf '\n  %s' "$left")"
echo "ok: the suite passed and left nothing behind"
