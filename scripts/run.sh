#!/usr/bin/env bash
# Sets up, builds and starts the simulator; any options are passed on to it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
exec build/bin/zqk3907-sim "$@"
