#!/usr/bin/env bash
# Runs the README's worked example, the guides' Python examples and the man page's examples as
# they are written, against the built program, each with the interpreter its text names: the
# README's `bash` block with bash, the man page's with sh. Each runs as a session leader (as a
# script run by setsid, a service or a container's first process is), in a folder of its own,
# with /tmp and the network private to it, so that the fixed paths and port in the text meet
# nothing of other runs. The folder holds a link
# `build` to a tree whose bin/ has the program: the README's example is run from "the project's
# folder" and finds the program as its own PATH line says; the man page's find it on PATH, as
# installed. The program there is slow to start and /tmp holds the link a killed run left at
# each --pty LINK, so that an example that does not wait for the simulator, or takes a stale
# link for its port, fails every time rather than now and then.
# An example of one command serves until stopped: it passes when it opens its port and ends on
# SIGTERM with "# closed". Any other example must end by itself with status 0. Both must say
# nothing on standard error.
# Usage: examples_test.sh BUILD_DIR README DOCS_DIR MANPAGE
build=$(cd "$1" && pwd -P) readme=$2 docs=$3 manpage=$4
# Not under /tmp, which each example gets a private one of.
TMPDIR=$build source "$(dirname "$0")/../packaging/common.sh"
need unshare ip setsid

isolated=(unshare --mount --net --map-root-user)
if ! out=$("${isolated[@]}" true 2>&1); then
    echo "SKIP: the examples need a private /tmp and network, which unshare cannot make: $out"
    exit 77
fi

# The program as a busy machine starts it; ctl, the client, is not held up.
mkdir -p "$scratch/slow/bin"
cat >"$scratch/slow/bin/zqk3907-sim" <<EOF
#!/bin/sh
[ "\$1" = ctl ] || sleep 1
exec "$build/bin/zqk3907-sim" "\$@"
EOF
chmod +x "$scratch/slow/bin/zqk3907-sim"

# Run in the example's folder inside its namespaces, with interpreter $2: a private /tmp with a
# killed run's links to a terminal that is not the simulator's, the loopback up. A build tree
# under /tmp (a clone there) is put back where it was, for the program and the example's folder
# are in it.
cat >"$scratch/enter.sh" <<'EOF'
build=$1 interpreter=$2
read -r -a stat </proc/$$/stat
((stat[5] == $$)) || { echo "the example would not run as a session leader" >&2; exit 1; }
exec 9<"$build"
mount -t tmpfs tmpfs /tmp
if [[ $build == /tmp/* ]]; then
    mkdir -p "$build"
    # As given: mount would take the link for the path it names, now the new empty folder.
    mount --no-canonicalize --bind /proc/self/fd/9 "$build"
fi
exec 9<&-
ip link set lo up
for link in $(sed -n 's/.*--pty \(\/tmp\/[^ ]*\).*/\1/p' example.sh); do ln -s /dev/null "$link"; done
exec "$interpreter" -eu example.sh
EOF

# A file's lines, each indented on a line of its own, for a failure message.
shown() {
    echo
    sed 's/^/  /' "$1"
}

# Starts the example in folder dir with the interpreter given, waits until it ends (or, for a
# server, opens its port), and judges what it did. The example is a session of its own, and so a
# process group, so that a server is stopped with all it started. setsid makes one without a
# fork: the subshell that runs it is no process group's leader.
run_example() {
    local name=$1 dir=$2 path=$3 interpreter=$4
    ln -s "$scratch/slow" "$dir/build"
    local server=
    [[ $(sed -z 's/\\\n//g' "$dir/example.sh" | grep -c .) -eq 1 ]] && server=1
    (cd "$dir" && PATH=$path exec setsid "${isolated[@]}" bash -e "$scratch/enter.sh" "$build" \
        "$interpreter") >"$dir/out" 2>"$dir/err" &
    local pid=$! status
    # Generous: a busy machine must not fail it.
    for ((i = 0; i < 600; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        [[ $server ]] && grep -q '^# open ' "$dir/out" && break
        sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
        if [[ $server ]] && grep -q '^# open ' "$dir/out"; then
            kill -TERM -- "-$pid"
            { wait "$pid"; } 2>/dev/null || true
            # The program may outlive the shell that started it by the time it takes to close.
            for ((i = 0; i < 600; i++)); do
                kill -0 -- "-$pid" 2>/dev/null || break
                sleep 0.1
            done
            [[ $(tail -n 1 "$dir/out") == "# closed" ]] ||
                fail "$name: no '# closed' after SIGTERM:$(shown "$dir/out")"
        else
            kill -KILL -- "-$pid"
            { wait "$pid"; } 2>/dev/null || true
            fail "$name did not end within a minute:$(shown "$dir/out")"
        fi
    else
        wait "$pid" && status=0 || status=$?
        local device
        device=$(sed -n 's/.*--device \([^ ]*\).*/\1/p' "$dir/example.sh")
        if [[ $server && -n $device && ! -e $device &&
              $(cat "$dir/err") == "zqk3907-sim: cannot open $device: no such device" ]]; then
            echo "$name: $device is not on this machine, and the program says so"
            return
        fi
        ((status == 0)) || fail "$name ended with status $status"
    fi
    [[ ! -s "$dir/err" ]] || fail "$name wrote to standard error:$(shown "$dir/err")"
}

# The events a host example's simulator printed show the line set as the instrument's, and
# nothing went wrong: a host set up otherwise draws a "!" line that says how its line differs.
check_line_settings() {
    local name=$1 events=$2
    grep -qx '# host 9600 7E2 rtscts' "$events" ||
        fail "$name: its simulator saw no host set up as for the instrument:$(shown "$events")"
    ! grep -q '^! ' "$events" ||
        fail "$name: its simulator said something went wrong:$(shown "$events")"
}

# The first bash block under the README's heading "A worked example".
mkdir "$scratch/readme"
awk '/^## / { section = ($0 == "## A worked example") }
     section && /^```bash$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside' "$readme" >"$scratch/readme/example.sh"
[[ -s "$scratch/readme/example.sh" ]] || fail "no bash block under 'A worked example' in $readme"
run_example "the README's worked example" "$scratch/readme" "$PATH" bash
# What its echo lines and comments promise, in this order.
cat >"$scratch/readme/promised" <<'EOF'
identity: ZQK 3907 (ver.10.14)
elapsed: 29
reading: 0.1234E+3
no answer, as asked
# host 9600 7E2 rtscts
< n
> ZQK 3907 (ver.10.14)
= Total 30
# closed
EOF
missing=$(awk 'NR == FNR { want[++n] = $0; next }
               i < n && $0 == want[i + 1] { i++ }
               END { if (i < n) print want[i + 1] }' "$scratch/readme/promised" "$scratch/readme/out")
[[ -z $missing ]] ||
    fail "the README's worked example did not print '$missing' where it says:$(shown "$scratch/readme/out")"
check_line_settings "the README's worked example" "$scratch/readme/out"

# The guides' Python examples, each as a reader runs it beside its simulator: the rfc2217://
# one against `--rfc2217 5000`, the others on the pseudo-terminal /tmp/zqk through
# `zqk3907-sim host`, with Debian's Python, whose modules python3-serial and python3-pyvisa-py
# are (another python3 may come first on PATH). A print's comment is what it prints. The pytest
# guide's example is a test module, which pytest runs as written (docs.python_example).
awk -v dir="$scratch" '
    /^ *```python$/ {
        indent = index($0, "`") - 1
        n++
        file = dir "/python" n "/example.py"
        system("mkdir " dir "/python" n)
        print FILENAME " " FNR > (dir "/python" n "/source")
        next
    }
    file && /^ *```$/ { file = ""; next }
    file { print substr($0, indent + 1) > file }' $(ls "$docs"/*.md | grep -v /testing-with-python.md)
for dir in "$scratch"/python*; do
    [[ -d $dir ]] || { fail "no Python examples in $docs"; break; }
    read -r source line <"$dir/source"
    name="the Python example at ${source##*/}:$line"
    if grep -q 'rfc2217://' "$dir/example.py"; then
        serve='--rfc2217 5000' host=
    else
        serve='--pty /tmp/zqk' host='zqk3907-sim host --'
    fi
    cat >"$dir/example.sh" <<EOF
zqk3907-sim --headless $serve >events &
sim=\$!
until grep -qs '^# open' events; do kill -0 \$sim && sleep 0.1 || break; done
$host /usr/bin/python3 example.py
kill \$sim
wait \$sim
EOF
    run_example "$name" "$dir" "$scratch/slow/bin:$PATH" bash
    check_line_settings "$name" "$dir/events"
    sed -n 's/^print(.*)  *# //p' "$dir/example.py" >"$dir/promised"
    [[ -s $dir/promised ]] || fail "$name promises no output"
    diff -q "$dir/promised" "$dir/out" >/dev/null ||
        fail "$name did not print what its comments say:$(shown "$dir/out")"
done

# Each .EX block of the man page's EXAMPLES, its escapes undone.
awk -v dir="$scratch" '
    /^\.SH / { examples = ($0 == ".SH EXAMPLES") }
    examples && /^\.EX/ { file = dir "/man" ++n "/example.sh"; system("mkdir " dir "/man" n); next }
    examples && /^\.EE/ { file = ""; next }
    file { print > file }' "$manpage"
for dir in "$scratch"/man*; do
    [[ -d $dir ]] || { fail "no examples in the man page's EXAMPLES"; break; }
    name="the man page's example ${dir##*/man}"
    if grep -n '^\.\|\\[^-e]' "$dir/example.sh" >"$dir/unhandled"; then
        fail "$name has markup this test does not undo:$(shown "$dir/unhandled")"
        continue
    fi
    sed -i 's/\\-/-/g; s/\\e/\\/g' "$dir/example.sh"
    run_example "$name" "$dir" "$scratch/slow/bin:$PATH" sh
    if grep -q 'zqk3907-sim host' "$dir/example.sh"; then
        check_line_settings "$name" "$dir/out"
        grep -q $'^ZQK 3907 (ver.10.14)\r$' "$dir/out" ||
            fail "$name: the host got no identity:$(shown "$dir/out")"
    fi
done

finish
