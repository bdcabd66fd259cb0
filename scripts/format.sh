#!/usr/bin/env bash
# Formats the C++ files that git tracks with clang-format 14 and the project's .clang-format.
# With --check it changes nothing: it names each file that is not formatted, and fails if any is.
# Usage: scripts/format.sh [--check] [FILE...]    (no FILE: every tracked C++ file)
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
if [[ ${1:-} == --check ]]; then
    check=1
    shift
fi
scripts/setup.sh format
# Other versions format some constructs differently: the check must give the same verdict
# everywhere.
format=clang-format-14
if (($#)); then
    files=("$@")
else
    mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.cc')
fi
if ((!check)); then
    ((${#files[@]} == 0)) || "$format" -i --style=file -- "${files[@]}"
    exit 0
fi
unformatted=0
for file in "${files[@]}"; do
    if ! "$format" --style=file -- "$file" | cmp -s - "$file"; then
        echo "not formatted: $file"
        unformatted=$((unformatted + 1))
    fi
done
if ((unformatted)); then
    echo "$unformatted of ${#files[@]} files are not formatted; scripts/format.sh formats them" >&2
    exit 1
fi
echo "all ${#files[@]} C++ files are formatted"
