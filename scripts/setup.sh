#!/usr/bin/env bash
# Installs what the build needs (when it is missing), then configures and builds into build/,
# or with a preset of CMakePresets.json (asan, fuzz) into that preset's folder.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev qt6-base-dev nlohmann-json3-dev libcli11-dev
          dpkg-dev file desktop-file-utils groff-base man-db libxml2-utils clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    if [[ $(id -u) -eq 0 ]]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q
        apt-get install -y -q --no-install-recommends "${missing[@]}"
    else
        echo "Missing packages. Run this once, then try again:"
        echo "  sudo apt-get install ${missing[*]}"
        exit 1
    fi
fi

if [[ -n ${1:-} ]]; then
    cmake --preset "$1" ${CMAKE_ARGS:-}
    cmake --build --preset "$1"
else
    cmake -S . -B build -G Ninja ${CMAKE_ARGS:-}
    cmake --build build
fi
