#!/usr/bin/env bash
# Installs into a temporary prefix as the README says (stripped) and checks what a desktop user
# gets: a stripped program that runs, a valid desktop entry whose Exec and Icon name what was
# installed, an icon, the licence, and a compressed man page that renders cleanly within 80
# columns and documents exactly the options --help lists, with the same values, in the same
# groups.
# Usage: install_test.sh CMAKE BUILD_DIR VERSION
source "$(dirname "$0")/common.sh"
cmake=$1 build=$2 version=$3
need desktop-file-validate file groff lexgrog man xmllint

prefix="$scratch/prefix"
quiet "$cmake" --install "$build" --strip --prefix "$prefix"

program="$prefix/bin/zqk3907-sim"
window="$prefix/libexec/zqk3907-sim/zqk3907-sim-window"
desktop="$prefix/share/applications/zqk3907-sim.desktop"
icon="$prefix/share/icons/hicolor/scalable/apps/zqk3907-sim.svg"
manpage="$prefix/share/man/man1/zqk3907-sim.1.gz"
copyright="$prefix/share/doc/zqk3907-sim/copyright"
for file in "$program" "$window" "$desktop" "$icon" "$manpage" "$copyright"; do
    [[ -f "$file" ]] || fail "not installed: ${file#"$prefix"/}"
done
[[ -x "$program" ]] || fail "the program is not executable"
((failures == 0)) || finish

check_version "$program" "$version"
for binary in "$program" "$window"; do
    [[ $(file -b "$binary") == *", stripped"* ]] || fail "not stripped: $(file -b "$binary")"
done
# Headless runs start without loading the window toolkit.
if readelf -d "$program" | grep -q 'NEEDED.*libQt'; then
    fail "zqk3907-sim links the window toolkit: $(readelf -d "$program" | grep NEEDED)"
fi
# The installed program finds its window: it does not fall back to running headless.
QT_QPA_PLATFORM=offscreen timeout 3 "$program" --tcp 0 >/dev/null 2>"$scratch/window.err" || true
if grep -q headless "$scratch/window.err"; then
    fail "the installed program did not start its window: $(cat "$scratch/window.err")"
fi
# `host` finds the library where it was installed beside the program.
library=$(ls "$prefix"/libexec/zqk3907-sim/libzqk3907-host.so 2>/dev/null | head -n 1)
[[ -n "$library" ]] || fail "not installed: libexec/zqk3907-sim/libzqk3907-host.so"
out=$("$program" host -- sh -c 'echo "$LD_PRELOAD"' 2>&1) || fail "host -- sh failed: $out"
[[ "$out" == "$library" ]] || fail "host preloads $out, not the installed $library"

# The desktop entry.
if ! out=$(desktop-file-validate "$desktop" 2>&1) || [[ -n "$out" ]]; then
    fail "desktop-file-validate: $out"
fi
entry() { sed -n "s/^$1=//p" "$desktop"; }
[[ "$(entry Exec | cut -d' ' -f1)" == "$(basename "$program")" ]] ||
    fail "Exec=$(entry Exec) does not start the installed program"
[[ "$(entry Icon)" == "$(basename "$icon" .svg)" ]] ||
    fail "Icon=$(entry Icon) does not name the installed icon"

out=$(xmllint --noout "$icon" 2>&1) || fail "the icon is not well-formed SVG: $out"

# The man page: clean rendering, a NAME line for whatis, this version in its title. The
# checks read it uncompressed; man reads what was installed.
installed_manpage=$manpage
manpage="$scratch/zqk3907-sim.1"
gzip -dc "$installed_manpage" >"$manpage" || fail "the man page is not gzip-compressed"
out=$(groff -man -Tutf8 -ww -z "$manpage" 2>&1) || fail "groff failed: $out"
[[ -z "$out" ]] || fail "groff warns about the man page: $out"
out=$(lexgrog "$manpage" 2>&1) || fail "lexgrog finds no NAME line: $out"
grep -q "^\.TH .* \"zqk3907-sim $version\"" "$manpage" ||
    fail "the man page's title line does not carry version $version"

# Group, option and value of each line of --help, then of each tag in the man page's OPTIONS
# and CONTROL sections; both in order, lower case groups, control commands under "control".
# print_options prints group|OPTION VALUE for each option in text (-h, --help: one line each).
print_options='
    function print_options(group, text,    n, words, i, value, count, options) {
        n = split(text, words, " ")
        for (i = 1; i <= n; i++) {
            sub(/,$/, "", words[i])
            if (words[i] ~ /^-/) options[++count] = words[i]
            else if (words[i] != "") value = value " " words[i]
        }
        for (i = 1; i <= count; i++) print group "|" options[i] value
    }'
help_entries() {
    awk "$print_options"'
        /^[A-Za-z].*:$/ { group = tolower($0); sub(/ *\(.*|:$/, "", group); next }
        /^  (-|zqk3907-sim ctl )/ {
            sub(/^ +/, ""); split($0, parts, /   */)
            if (sub(/^zqk3907-sim ctl SOCKET /, "", parts[1])) print "control|" parts[1]
            else print_options(group, parts[1])
        }'
}
man_entries() {
    awk "$print_options"'
        function unquote(s) { gsub(/"/, "", s); return tolower(s) }
        /^\.SH / { section = unquote(substr($0, 5)); group = section; next }
        /^\.SS / { group = unquote(substr($0, 5)); next }
        /^\.TP/ { tag = 1; next }
        tag {
            tag = 0; line = $0
            sub(/^\.[A-Z]+ /, "", line); gsub(/\\f[BIRP]/, "", line); gsub(/\\-/, "-", line); gsub(/"/, "", line)
            if (section == "control") { $0 = line; $1 = $1; print "control|" $0 }  # one space a gap
            else if (section == "options") print_options(group, line)
        }' "$manpage"
}
"$program" --help >"$scratch/help.txt" || fail "--help failed"
# What a reader sees on a terminal of 80 columns.
long=$(awk 'length > 79' "$scratch/help.txt")
[[ -z $long ]] || fail "--help has lines over 79 columns:$(printf '\n  %s' "$long")"
long=$(MANWIDTH=80 man -E ascii -l "$installed_manpage" 2>&1 | awk 'length > 80')
[[ -z $long ]] || fail "the man page runs over 80 columns at MANWIDTH=80:$(printf '\n  %s' "$long")"
help_entries <"$scratch/help.txt" >"$scratch/help.entries"
man_entries >"$scratch/man.entries"
[[ -s "$scratch/help.entries" ]] || fail "found no options in --help"
if ! diff -u --label=--help --label="man page" "$scratch/help.entries" "$scratch/man.entries" >"$scratch/diff"; then
    fail "--help and the man page disagree (group|option value):"
    cat "$scratch/diff" >&2
fi

finish
