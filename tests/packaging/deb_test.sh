#!/usr/bin/env bash
# Builds the Debian package with cpack and checks what apt would install: the files, owned by
# root with the right modes, the name and version, dependencies on the Qt 6 and C++ runtimes
# that this system knows, the project's licence as its copyright, a changelog whose latest entry
# is this version, a program that still runs, and nothing lintian finds fault with at the
# levels given (default: error,warning,info).
# Usage: deb_test.sh CPACK BUILD_DIR VERSION [LINTIAN_LEVELS]
source "$(dirname "$0")/common.sh"
cpack=$1 build=$2 version=$3 levels=${4:-error,warning,info}
need dpkg-deb dpkg-parsechangelog dpkg-shlibdeps file lintian

arch=$(dpkg --print-architecture)
quiet "$cpack" -G DEB -B "$scratch/out" --config "$build/CPackConfig.cmake"
deb="$scratch/out/zqk3907-sim_${version}_${arch}.deb"
[[ -f "$deb" ]] || { echo "FAIL: no $(basename "$deb") in:" $(ls "$scratch/out") >&2; exit 1; }

# Mode, owner and path of each file in the package.
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' >"$scratch/contents"
while read -r mode path; do
    grep -qxF -- "$mode root/root ./$path" "$scratch/contents" ||
        fail "the package has no $mode ./$path; it holds:$(printf '\n  %s' "$(cat "$scratch/contents")")"
done <<'LIST'
-rwxr-xr-x usr/bin/zqk3907-sim
-rwxr-xr-x usr/libexec/zqk3907-sim/zqk3907-sim-window
-rw-r--r-- usr/libexec/zqk3907-sim/libzqk3907-host.so
-rw-r--r-- usr/share/applications/zqk3907-sim.desktop
-rw-r--r-- usr/share/icons/hicolor/scalable/apps/zqk3907-sim.svg
-rw-r--r-- usr/share/man/man1/zqk3907-sim.1.gz
-rw-r--r-- usr/share/doc/zqk3907-sim/copyright
-rw-r--r-- usr/share/doc/zqk3907-sim/changelog.gz
-rw-r--r-- usr/lib/python3/dist-packages/zqk3907sim/__init__.py
-rw-r--r-- usr/lib/python3/dist-packages/zqk3907sim/errors.py
-rw-r--r-- usr/lib/python3/dist-packages/zqk3907sim/events.py
-rw-r--r-- usr/lib/python3/dist-packages/zqk3907sim/plugin.py
-rw-r--r-- usr/lib/python3/dist-packages/zqk3907sim/remote.py
-rw-r--r-- usr/lib/python3/dist-packages/zqk3907sim/simulator.py
-rw-r--r-- usr/lib/python3/dist-packages/zqk3907sim-0.1.0.dist-info/METADATA
-rw-r--r-- usr/lib/python3/dist-packages/zqk3907sim-0.1.0.dist-info/entry_points.txt
LIST
if awk '$2 != "root/root"' "$scratch/contents" | grep -q .; then
    fail "files not owned by root: $(awk '$2 != "root/root"' "$scratch/contents")"
fi

field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == zqk3907-sim ]] || fail "Package: $(field Package)"
[[ "$(field Version)" == "$version" ]] || fail "Version: $(field Version), not $version"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture: $(field Architecture)"

depends=$(field Depends)
names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/:.*//' | tr -d ' ' | sort -u)
for runtime in libqt6widgets6 libqt6gui6 libqt6core6 libstdc++6 libc6; do
    grep -qxF "$runtime" <<<"$names" || fail "Depends lacks $runtime: $depends"
done
# Each dependency must be a package name this system knows, or apt could not satisfy it.
for name in $names; do
    dpkg-query -W "$name" >/dev/null 2>&1 || fail "Depends names $name, which this system lacks"
done

dpkg -x "$deb" "$scratch/root"
check_version "$scratch/root/usr/bin/zqk3907-sim" "$version"
doc="$scratch/root/usr/share/doc/zqk3907-sim"
cmp -s "$doc/copyright" "$(dirname "$0")/../../LICENSE" || fail "the copyright file is not LICENSE"
gzip -dc "$doc/changelog.gz" >"$scratch/changelog"
latest=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version 2>&1) || latest="unreadable: $latest"
[[ $latest == "$version" ]] || fail "the changelog's latest entry is $latest, not $version"

# Debian's python3 finds the package, and pytest its plugin, from where the package puts them.
site="$scratch/root/usr/lib/python3/dist-packages"
plugins=$(PYTHONPATH=$site /usr/bin/python3 -c 'import importlib.metadata as m, zqk3907sim
print(*[e.value for e in m.entry_points(group="pytest11") if e.name == "zqk3907sim"])' 2>&1) ||
    fail "python3 cannot import the package: $plugins"
[[ $plugins == zqk3907sim.plugin ]] || fail "pytest would not find the plugin: '$plugins'"

# Its notes tell of a program built without hardening or stripped of less than it should be.
# It warns of being run as root, as this test may be.
if ! out=$(lintian --fail-on "$levels" --display-info "$deb" 2>&1); then
    out=$(grep -vxF 'running with root privileges is not recommended!' <<<"$out" || true)
    fail "lintian finds fault at $levels:$(echo; sed 's/^/  /' <<<"$out")"
fi

finish
