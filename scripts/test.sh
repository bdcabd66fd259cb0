#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite; with "asan", in the sanitizer build
# (build-asan/, AddressSanitizer and UndefinedBehaviorSanitizer) instead.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-}
scripts/setup.sh $preset
export QT_QPA_PLATFORM=offscreen
if [[ -n $preset ]]; then
    ctest --preset "$preset"
else
    status=0
    ctest --test-dir build --output-on-failure -j2 || status=$?
    # Where no container can run, the container tests skip themselves and say why.
    [[ ! -f build/container-tests-skipped ]] || cat build/container-tests-skipped
    exit $status
fi
