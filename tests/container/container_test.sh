#!/usr/bin/env bash
# The image as users run it, under podman: scripts/image.sh builds it once from this build's
# program; a container serves TCP and another RFC 2217 through a published port, answers the
# probe through `podman exec`, and ends with status 0 and "# closed" on SIGTERM; 20 containers
# at once all answer; both Kubernetes manifests run under `podman kube play` and answer; the
# testcontainers example of docs/containers.md runs as written. Prints the figures: image size,
# start time, memory. Exit status 77 (skipped) where no container can run, with the reason in
# BUILD_DIR/container-tests-skipped for scripts/test.sh to say; CI never skips.
# Usage: container_test.sh SOURCE_DIR BUILD_DIR VERSION
set -euo pipefail
source_dir=$1 build=$2 version=$3
here=$(cd "$(dirname "$0")" && pwd)
image=zqk3907-sim:$version
python=/usr/bin/python3  # Debian's, where python3-serial puts its modules
skipped=$build/container-tests-skipped
rm -f "$skipped"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
skip() {
    if [[ ${CI:-} == true ]]; then
        echo "FAIL: $*" >&2
        exit 1
    fi
    echo "The container tests were skipped: containers cannot run here ($*)" | tee "$skipped"
    exit 77
}
ms() { date +%s%3N; }

command -v podman >/dev/null || skip "no podman; scripts/setup.sh installs it"
[[ -d $here/node_modules/testcontainers ]] || { echo "missing npm packages: run scripts/setup.sh" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zqk-container.XXXXXX")
names=zqk-test-$$
service_pid=''
cleanup() {
    [[ -z $service_pid ]] || kill "$service_pid" 2>/dev/null || true
    for manifest in "$scratch"/*.yaml; do
        [[ -e $manifest ]] && podman kube down "$manifest" >/dev/null 2>&1 || true
    done
    local left
    left=$(podman ps -aq --filter "name=^$names-" 2>/dev/null) || true
    [[ -z $left ]] || podman rm -f -t 0 $left >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap cleanup EXIT

# The machines CI runs on cap the processes' limits below podman's defaults, and their hybrid
# cgroup layout is one that crun refuses: runc, and limits within the hard ones. Users' machines
# need none of it.
nofile=$(ulimit -Hn) nproc=$(ulimit -Hu)
[[ $nproc == unlimited || $nproc -gt 32768 ]] && nproc=32768
cat >"$scratch/containers.conf" <<CONF
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]
[engine]
runtime = "runc"
CONF
export CONTAINERS_CONF=$scratch/containers.conf

out=$(podman info 2>&1 >/dev/null) || skip "podman info: $(tail -n 1 <<<"$out")"

# --- The image, built once.
started=$(ms)
built=$(bash "$source_dir/scripts/image.sh" --program "$build/bin/zqk3907-sim") ||
    { echo "FAIL: scripts/image.sh" >&2; exit 1; }
echo "image: $built, built in $(($(ms) - started)) ms"
status=0
out=$(podman run --rm --network none "$image" --version 2>&1) || status=$?
# 125: podman or the runtime could not make the container; anything else is the image's fault.
if ((status == 125)); then
    skip "$(tail -n 1 <<<"$out")"
fi
((status == 0)) || { echo "FAIL: podman run $image --version: $out" >&2; exit 1; }
[[ $out == "zqk3907-sim $version"* ]] || fail "--version in the image printed '$out'"

config=$(podman image inspect --format \
    '{{.Config.User}}|{{json .Config.Entrypoint}}|{{json .Config.Cmd}}|{{index .Config.Labels "org.opencontainers.image.version"}}' \
    "$image")
want='10001:10001|["zqk3907-sim","--headless"]|["--tcp","0.0.0.0:5000","--control","/tmp/zqk.ctl"]|'$version
[[ $config == "$want" ]] || fail "image config '$config', not '$want'"
podman create --name "$names-files" "$image" >/dev/null
files=$(podman export "$names-files" | tar -t)
podman rm "$names-files" >/dev/null
grep -qx 'usr/bin/zqk3907-sim' <<<"$files" || fail "no usr/bin/zqk3907-sim in the image"
if grep -E 'window|libQt|bin/sh$' <<<"$files"; then fail "the image carries what it should not (above)"; fi

# --- One container at a time, through a published port.
# Through slirp4netns rather than podman's bridge: twice as quick to set up here, and the host
# sees loopback only, each container's own addresses staying inside its own network namespace.
# Podman picks the free host port before its port handler binds it: another program may take it
# in between (here, under load, one of 20 at once did). That is podman's race, not the
# simulator's: such a start is made again, on a port podman picks anew.
run() {  # NAME ARGS...: starts a container whose port 5000 is published on 127.0.0.1
    local name=$1 out
    shift
    for _ in 1 2 3 4 5; do
        out=$(podman run -d --name "$names-$name" --network slirp4netns -p 127.0.0.1::5000 \
            "$image" "$@" 2>&1 >/dev/null) && return 0
        [[ $out == *'address already in use'* ]] || break
        podman rm -f "$names-$name" >/dev/null 2>&1 || true
    done
    echo "$out" >&2
    return 1
}
wait_open() {  # NAME [COUNT]: waits until the container has said "# open" COUNT times
    local n
    for _ in $(seq 300); do
        n=$(podman logs "$names-$1" 2>/dev/null | grep -c '# open ') || true
        ((n >= ${2:-1})) && return 0
        sleep 0.1
    done
    fail "$1 did not open: $(podman logs "$names-$1" 2>&1 | tail -n 3)"
    return 1
}
port() { podman port "$names-$1" 5000/tcp | sed 's/.*://'; }
stop() {  # NAME: SIGTERM, then the exit status and the last event
    local name=$names-$1 status
    podman kill --signal TERM "$name" >/dev/null
    status=$(podman wait "$name")
    [[ $status == 0 ]] || fail "$1 exited with $status after SIGTERM"
    # One instrument's or many's: "# closed", or "@0 # closed" last.
    [[ $(podman logs "$name" 2>/dev/null | tail -n 1) == *'# closed' ]] ||
        fail "$1 did not end with '# closed': $(podman logs "$name" 2>&1 | tail -n 2)"
}
identity='ZQK 3907 (ver.10.14)'

started=$(ms)
run tcp
wait_open tcp
reply=$("$python" "$here/ask.py" tcp n "$(port tcp)") || true
echo "one container: podman run to its answer in $(($(ms) - started)) ms"
[[ $reply == "$identity" ]] || fail "TCP: n answered '$reply'"
out=$(podman exec "$names-tcp" zqk3907-sim ctl /tmp/zqk.ctl ping 2>&1) || fail "ctl ping: $out"
[[ $out == ok ]] || fail "ctl ping answered '$out'"
pid=$(podman inspect --format '{{.State.Pid}}' "$names-tcp")
echo "one instrument: VmRSS $(awk '/VmRSS/ { print $2, $3 }' "/proc/$pid/status")"
started=$(ms)
stop tcp
echo "one container: SIGTERM to its exit status in $(($(ms) - started)) ms"
events=$(podman logs "$names-tcp" 2>/dev/null)
if grep '# ctl' <<<"$events"; then fail "the probe showed in the events (above)"; fi

run rfc2217 --rfc2217 0.0.0.0:5000 --control /tmp/zqk.ctl
wait_open rfc2217
reply=$("$python" "$here/ask.py" rfc2217 n "$(port rfc2217)") || true
[[ $reply == "$identity" ]] || fail "RFC 2217: n answered '$reply'"
events=$(podman logs "$names-rfc2217" 2>/dev/null)
grep -qx '# host 9600 7E2 rtscts' <<<"$events" || fail "RFC 2217: the line settings were not told"
stop rfc2217

# --- 20 containers at once.
started=$(ms)
for i in $(seq 20); do run "many-$i" & done
wait
ports=()
for i in $(seq 20); do
    wait_open "many-$i" && ports+=("$(port "many-$i")")
done
replies=$("$python" "$here/ask.py" tcp n "${ports[@]}") || true
answered=$(grep -cx "$identity" <<<"$replies") || true
echo "20 containers at once: $answered answered, $(($(ms) - started)) ms from the first podman run"
((answered == 20)) || fail "20 containers: $answered answered"
rss=0
for i in $(seq 20); do
    pid=$(podman inspect --format '{{.State.Pid}}' "$names-many-$i")
    rss=$((rss + $(awk '/VmRSS/ { print $2 }' "/proc/$pid/status")))
done
echo "20 containers: VmRSS $((rss / 20)) kB a simulator"
for i in $(seq 20); do stop "many-$i" & done
wait

# --- Many instruments in one container.
started=$(ms)
podman run -d --name "$names-instances" "$image" --instances 200 --tcp 0.0.0.0:17000+ >/dev/null
wait_open instances 200 &&
    echo "200 instruments in one container: open $(($(ms) - started)) ms after podman run"
pid=$(podman inspect --format '{{.State.Pid}}' "$names-instances")
echo "200 instruments in one container: VmRSS $(awk '/VmRSS/ { print $2, $3 }' "/proc/$pid/status")"
stop instances

# --- The Kubernetes manifests under podman kube play. podman does not run their probes on a
# timer: each is asked here as the kubelet asks it, inside the pod's own network, where the line
# and HTTP control are asked too, as a test suite in another pod would. podman (4.3) mounts a
# Secret's files as root's and readable by all whatever their defaultMode, which the simulator
# refuses: the token's folder is mounted instead as the kubelet makes it, root's file readable
# by the pod's group alone; all else is played as written.
http_path() {  # MANIFEST KIND: the path its httpGet probe asks
    grep -A3 "$2:" "$1" | sed -n 's/.*path: *//p'
}
token=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
mkdir -m 0750 "$scratch/control-token"
printf '%s\n' "$token" >"$scratch/control-token/token"
chmod 0440 "$scratch/control-token/token"
chgrp -R 10001 "$scratch/control-token" || skip "cannot give the token to the pod's group 10001"
as_kubelet_mounts() {  # MANIFEST: it, with the token's Secret volume a folder made as above
    sed "/^          secret:$/,/defaultMode:/c\\
          hostPath:\\
            path: $scratch/control-token\\
            type: Directory" "$1"
}
for manifest in zqk3907-sim zqk3907-sim-many; do
    file=$source_dir/deploy/kubernetes/$manifest.yaml
    container=$manifest-pod-0-zqk3907-sim
    played=$scratch/$manifest.yaml
    as_kubelet_mounts "$file" >"$played"
    grep -q 'secretName' "$played" && fail "$manifest: the token's Secret volume was not replaced"
    podman kube down "$played" >/dev/null 2>&1 || true  # what a killed run left
    if ! out=$(podman kube play "$played" 2>&1); then
        fail "podman kube play $manifest: $out"
        continue
    fi
    opened=0
    for _ in $(seq 300); do
        events=$(podman logs "$container" 2>/dev/null) || true
        grep -q '# open ' <<<"$events" && { opened=1; break; }
        sleep 0.1
    done
    ((opened)) || fail "$manifest did not open: $(podman logs "$container" 2>&1 | tail -n 3)"
    pid=$(podman inspect --format '{{.State.Pid}}' "$container")
    in_pod() { nsenter -t "$pid" -n "$python" "$here/ask.py" "$@"; }
    for kind in startupProbe readinessProbe livenessProbe; do
        path=$(http_path "$file" "$kind")
        [[ -n $path ]] || { fail "$manifest $kind: not an httpGet probe"; continue; }
        out=$(in_pod http "http://127.0.0.1:8080$path" 2>&1) || fail "$manifest $kind: $out"
    done
    checks=$(podman inspect --format '{{.Config.User}} {{.HostConfig.ReadonlyRootfs}}' "$container")
    [[ $checks == '10001 true' || $checks == '10001:10001 true' ]] ||
        fail "$manifest: user and read-only root are '$checks'"
    ports=(5000) steered=''
    [[ $manifest == zqk3907-sim-many ]] && ports=(17000 17015) steered=i/15/
    # Inside the pod's network, as a host in the cluster would reach it.
    replies=$(in_pod tcp n "${ports[@]}") || true
    answered=$(grep -cx "$identity" <<<"$replies") || true
    ((answered == ${#ports[@]})) || fail "$manifest: n on ${ports[*]} answered '$replies'"
    # Steered over HTTP with the Secret's token, as the test suite of another pod does; refused
    # without it.
    out=$(in_pod http "http://127.0.0.1:8080/${steered}ctl" "set Reading1 0.1234E+3" "$token") ||
        true
    [[ $out == ok ]] || fail "$manifest: POST /${steered}ctl answered '$out'"
    out=$(in_pod http "http://127.0.0.1:8080/${steered}state") || true
    [[ $out == 401* ]] || fail "$manifest: /${steered}state without the token answered '$out'"
    reply=$(in_pod tcp R "${ports[-1]}") || true
    [[ $reply == 0.1234E+3 ]] || fail "$manifest: R after the set over HTTP answered '$reply'"
    podman kube down "$played" >/dev/null 2>&1 || fail "podman kube down $manifest"
done

# --- The testcontainers example of docs/containers.md, through podman's Docker API.
podman system service --time=0 "unix://$scratch/podman.sock" >"$scratch/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do [[ -S $scratch/podman.sock ]] && break; sleep 0.1; done
cp "$source_dir/deploy/testcontainers/instrument.mjs" "$scratch/"
ln -s "$here/node_modules" "$scratch/node_modules"
if out=$(DOCKER_HOST=unix://$scratch/podman.sock TESTCONTAINERS_RYUK_DISABLED=true \
    node "$scratch/instrument.mjs" 2>&1); then
    [[ $out == "$identity"$'\n''0.1234E+3' ]] || fail "the testcontainers example printed '$out'"
else
    fail "the testcontainers example: $out"
fi

if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"
