#!/usr/bin/env bash
# Builds the container image zqk3907-sim (tagged with the version and latest) from the project's
# own build, pulling no base image: the headless program stripped, the shared libraries it loads
# (as ldd names them), /tmp and a user to run as, FROM scratch (deploy/Containerfile).
# Usage: scripts/image.sh [--program PATH] [--name NAME]
#   --program PATH   put this build of zqk3907-sim in the image; by default the script builds
#                    build/bin/zqk3907-sim as scripts/run.sh does
#   --name NAME      the image's name (default zqk3907-sim)
# Set ZQK_SOURCE to the source's address for the image's source label; the default is the git
# remote "origin".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
program='' name=zqk3907-sim
while (($#)); do
    case $1 in
        --program) program=$(realpath "${2:?--program takes a path}"); shift 2 ;;
        --name) name=${2:?--name takes a name}; shift 2 ;;
        *) echo "scripts/image.sh: unknown argument '$1' (--program PATH, --name NAME)" >&2; exit 2 ;;
    esac
done
cd "$root"
if [[ -z $program ]]; then
    scripts/setup.sh image >&2
    program=$root/build/bin/zqk3907-sim
elif ! command -v podman >/dev/null; then
    echo "scripts/image.sh: podman is missing: run scripts/setup.sh image" >&2
    exit 1
fi

version=$("$program" --version | sed -n '1s/^zqk3907-sim //p')
revision=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
source=${ZQK_SOURCE:-$(git remote get-url origin 2>/dev/null || echo unknown)}

context=$(mktemp -d "${TMPDIR:-/tmp}/zqk-image.XXXXXX")
trap 'rm -rf "$context"' EXIT
rootfs=$context/rootfs
mkdir -p "$rootfs/usr/bin" "$rootfs/etc" "$rootfs/usr/share/doc/zqk3907-sim"
install -m 1777 -d "$rootfs/tmp"
strip --strip-unneeded -o "$rootfs/usr/bin/zqk3907-sim" "$program"
# Each library where the loader looks for it, the loader itself included.
for library in $(ldd "$program" | grep -o '/[^ ]*'); do
    mkdir -p "$rootfs$(dirname "$library")"
    cp -L "$library" "$rootfs$library"
done
echo 'zqk:x:10001:10001:zqk3907-sim:/tmp:/usr/sbin/nologin' >"$rootfs/etc/passwd"
echo 'zqk:x:10001:' >"$rootfs/etc/group"
cp LICENSE "$rootfs/usr/share/doc/zqk3907-sim/copyright"
cp deploy/Containerfile "$context/"

# A rebuild takes the tags: the image it replaces would be left behind, nameless.
old=$(podman image inspect --format '{{.Id}}' "$name:$version" 2>/dev/null) || true
podman build --quiet --layers=false --network none --build-arg VERSION="$version" --build-arg REVISION="$revision" \
    --build-arg SOURCE="$source" -t "$name:$version" -t "$name:latest" "$context" >/dev/null
new=$(podman image inspect --format '{{.Id}}' "$name:$version")
if [[ -n $old && $old != "$new" ]]; then podman rmi "$old" >/dev/null 2>&1 || true; fi
size=$(podman image inspect --format '{{.Size}}' "$name:$version")
echo "$name:$version ($name:latest): $(awk -v b="$size" 'BEGIN { printf "%.1f MB", b / 1e6 }')"
