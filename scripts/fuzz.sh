#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ and runs each for RUNS inputs (default
# 200000), starting from its seed corpus in tests/fuzz/corpus. Fails on any finding; the input
# that found it is left in build-fuzz/findings/.
# Usage: scripts/fuzz.sh [RUNS] [more libFuzzer options, e.g. -max_total_time=3600]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200000}
shift || true
scripts/setup.sh fuzz

mkdir -p build-fuzz/findings
for target in framer str_to_int poll_step control text_forms telnet; do
    # New inputs go to a scratch folder, so the committed corpus stays as it is.
    corpus=build-fuzz/corpus/$target
    mkdir -p "$corpus"
    log=build-fuzz/fuzz_$target.log
    before=$(ls build-fuzz/findings)
    status=0
    build-fuzz/bin/fuzz_$target -runs="$runs" -timeout=30 -print_final_stats=1 \
        -artifact_prefix=build-fuzz/findings/$target- "$@" "$corpus" tests/fuzz/corpus/$target \
        >"$log" 2>&1 || status=$?
    if ((status)); then
        tail -n 60 "$log"
        # A fault is claimed only with the input that shows it: a run stopped by Ctrl-C, or one
        # that failed for any other reason, saves none.
        saved=$(comm -13 <(echo "$before") <(ls build-fuzz/findings))
        if [[ -n $saved ]]; then
            echo "fuzz_$target found a fault; the input is in build-fuzz/findings/:" $saved >&2
            exit 1
        fi
        echo "fuzz_$target stopped with status $status and saved no input, so it reports no" \
             "fault (interrupted?); its log is $log" >&2
        exit "$status"
    fi
    echo "fuzz_$target: $(grep -E '^Done' "$log")"
done
