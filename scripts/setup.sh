#!/usr/bin/env bash
# Installs what the build needs (when it is missing), then configures and builds.
# Usage: scripts/setup.sh [program | image | format | PRESET]
#   (none)    everything the tests, the packaging checks and the fuzz targets need; configures
#             build/ (the dev preset) and builds all of it
#   program   only what the program needs; configures build/ the first time (the dev preset
#             without the tests), then leaves the configuring to the build (it reruns cmake when
#             a CMakeLists.txt changed), and builds the program alone
#   image     as program, and what scripts/image.sh needs to build the container image
#   format    only clang-format, for scripts/format.sh; builds nothing
#   PRESET    a preset of CMakePresets.json (dev, release, asan, fuzz), built into that preset's
#             folder
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}

packages=(cmake ninja-build g++ pkg-config qt6-base-dev libcli11-dev libboost-dev
          nlohmann-json3-dev)
# podman with runc; catatonit for the pods of `podman kube play`, slirp4netns for the ports that
# the container tests publish.
container=(podman runc catatonit slirp4netns)
case $mode in
    program) ;;
    image) packages+=("${container[@]}") ;;
    format) packages=(clang-format-14) ;;
    *)
        packages+=(libgtest-dev libgmock-dev dpkg-dev file desktop-file-utils
                   groff-base man-db libxml2-utils lintian iproute2 clang libclang-rt-14-dev
                   python3-serial python3-pyvisa-py python3-pytest python3-pytest-xdist
                   python3-setuptools python3-pip socat qt6-serialport-dev valgrind
                   "${container[@]}")
        # The npm host stack and the container tests run on Node.js: Debian's, unless the
        # machine has one of its own.
        command -v npm >/dev/null || packages+=(nodejs npm)
        ;;
esac
source scripts/packages.sh
install_missing "${packages[@]}"

# The npm packages of the tests (the host stacks the end-to-end tests drive, and what the
# container tests check manifests and start containers with), as pinned by their lock files;
# again only when a lock file changed since the last install.
install_npm() {
    local dir=$1
    if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json"; then
        echo "Installing the npm packages of $dir into $dir/node_modules"
        npm ci --prefix "$dir" --no-audit --no-fund --ignore-scripts
        cp "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json"
    fi
}

if [[ $mode != program && $mode != image && $mode != format ]]; then
    install_npm tests/e2e/npm
    install_npm tests/container
fi

case $mode in
    program | image)
        if [[ ! -f build/build.ninja ]]; then
            # Without the tests, which need packages the program does not.
            cmake --preset dev -DBUILD_TESTING=OFF ${CMAKE_ARGS:-}
        fi
        # ninja itself: cmake --build would take longer than the rest of a start together.
        ninja -C build zqk3907-sim
        ;;
    format) ;;
    '')
        cmake --preset dev ${CMAKE_ARGS:-}
        cmake --build --preset dev
        ;;
    *)
        cmake --preset "$mode" ${CMAKE_ARGS:-}
        cmake --build --preset "$mode"
        ;;
esac
