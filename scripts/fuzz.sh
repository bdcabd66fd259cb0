#!/usr/bin/env bash
# Builds the fuzz targets with clang into build-fuzz/ and runs each for RUNS inputs (default
# 200000), or for SECONDS each when the first argument is a number of seconds ending in s
# ("300s"), starting from its seed corpus in tests/fuzz/corpus. Prints each target's runs,
# exec/s and coverage. Fails on any finding; the input that found it is left in
# build-fuzz/findings/.
# Usage: scripts/fuzz.sh [RUNS | SECONDSs] [more libFuzzer options]
#        FUZZ_TARGETS="uart rfc2217" scripts/fuzz.sh 60s    # only these targets
set -euo pipefail
cd "$(dirname "$0")/.."
limit=${1:-200000}
shift || true
if [[ $limit =~ ^([0-9]+)s$ ]]; then
    budget=(-runs=-1 -max_total_time="${BASH_REMATCH[1]}")
elif [[ $limit =~ ^-?[0-9]+$ ]]; then
    budget=(-runs="$limit")
else
    echo "usage: scripts/fuzz.sh [RUNS | SECONDSs] [libFuzzer options]" >&2
    exit 2
fi
scripts/setup.sh fuzz
# The targets the build has, as tests/fuzz/CMakeLists.txt lists them.
targets=${FUZZ_TARGETS:-$(cat build-fuzz/tests/fuzz/fuzz_targets.txt)}

mkdir -p build-fuzz/findings
# A figure of libFuzzer's final stats (-print_final_stats) in the log.
final_stat() { sed -n "s/^stat::$2: *//p" "$1"; }
for target in $targets; do
    # New inputs go to a scratch folder, so the committed corpus stays as it is.
    corpus=build-fuzz/corpus/$target
    mkdir -p "$corpus"
    log=build-fuzz/fuzz_$target.log
    before=$(ls build-fuzz/findings)
    status=0
    started=$SECONDS
    build-fuzz/bin/fuzz_$target "${budget[@]}" -timeout=30 -print_final_stats=1 \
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
    # The last status line: "#N DONE cov: C ft: F corp: ..."; cov counts the edges reached.
    coverage=$(grep -E '^#[0-9]+' "$log" | tail -n 1 |
               sed -nE 's/.* cov: ([0-9]+) ft: ([0-9]+).*/\1 edges, \2 features/p')
    printf 'fuzz_%-10s %9s runs in %4s s, %6s exec/s, coverage %s\n' "$target" \
        "$(final_stat "$log" number_of_executed_units)" $((SECONDS - started)) \
        "$(final_stat "$log" average_exec_per_sec)" "${coverage:-unknown}"
done
