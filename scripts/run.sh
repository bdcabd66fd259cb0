#!/usr/bin/env bash
# Builds the simulator when something changed (installing what it needs the first time), then
# starts it; any options are passed on to it, relative paths meaning what they mean where it was
# called from. What the set-up says goes to standard error: standard output is the program's
# alone, so that a harness reads "# open ..." as its first line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" program >&2
exec "$root/build/bin/zqk3907-sim" "$@"
