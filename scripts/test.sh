#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite (the dev preset, in build/); with "asan", in the
# sanitizer build (build-asan/, AddressSanitizer and UndefinedBehaviorSanitizer) instead.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-}
scripts/setup.sh $preset
if [[ -n $preset ]]; then
    ctest --preset "$preset"
else
    status=0
    ctest --preset dev || status=$?
    # Where no container can run, the container tests skip themselves and say why.
    [[ ! -f build/container-tests-skipped ]] || cat build/container-tests-skipped
    exit $status
fi
