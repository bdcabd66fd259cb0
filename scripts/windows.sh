#!/usr/bin/env bash
# Cross-builds the headless program for Windows with MinGW-w64 into build-windows/, runs the
# Windows tests under Wine (the portable unit tests, and the program end to end from Linux), and
# packs build-windows/zqk3907-sim-VERSION-windows-x64.zip: the program, the README and its
# guides, the licence.
# Usage: scripts/windows.sh [pack]   (pack: build and pack only, no tests)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
build=build-windows
wine=/usr/lib/wine

source scripts/packages.sh
# googletest: its source, built here with MinGW; socat and python3-serial: the end-to-end host.
install_missing cmake ninja-build g++-mingw-w64-x86-64-posix wine64 libcli11-dev libboost-dev \
    nlohmann-json3-dev googletest python3-serial socat

# CLI11, Boost (Beast, Asio) and nlohmann's JSON are header-only: their headers alone are
# staged, so that /usr/include (Linux's) stays off the include path. Boost's, large, by a link.
staged=$PWD/$build/staged/include
rm -rf "$staged/CLI" "$staged/boost" "$staged/nlohmann"
mkdir -p "$staged"
cp -r /usr/include/CLI /usr/include/nlohmann "$staged/"
ln -s /usr/include/boost "$staged/boost"

cmake -S . -B $build -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DZQK_WERROR=ON -DZQK_STAGED_INCLUDE="$staged" \
    -DBUILD_TESTING=$([[ $mode == pack ]] && echo OFF || echo ON) ${CMAKE_ARGS:-}
ninja -C $build
(cd $build && cpack -G ZIP >/dev/null)
echo "Packed: $(ls $build/zqk3907-sim-*-windows-x64.zip)"
[[ $mode == pack ]] && exit 0

export WINEPREFIX=$PWD/$build/wine WINEDEBUG=-all
# No Mono or Gecko to install (Wine would ask for them), no menu entries made.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# A server that stays, and one Wine process that starts Wine's own services, before any test:
# otherwise each test waits for them to start, and they inherit ctest's output pipe, so that a
# test that passed is counted as timed out.
# One may be running for this prefix already (an earlier run's, or a developer's): it is used.
$wine/wineserver -p 2>/dev/null || true
trap '$wine/wineserver -k 2>/dev/null || true' EXIT
$wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
ctest --test-dir $build --output-on-failure
