# Sourced: install_missing PACKAGE... installs, as root, the Debian packages not installed yet;
# as another user it names them and fails. One query for all of them: scripts/run.sh runs it at
# every start.
install_missing() {
    local installed missing=() p
    installed=$(dpkg-query -W -f='${db:Status-Abbrev}${Package}\n' "$@" 2>/dev/null || true)
    for p in "$@"; do
        [[ $'\n'$installed$'\n' == *$'\nii '$p$'\n'* ]] || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    if [[ $(id -u) -eq 0 ]]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -q
        apt-get install -y -q --no-install-recommends "${missing[@]}"
    else
        echo "Missing packages. Run this once as root, then try again:"
        echo "  apt-get install ${missing[*]}"
        return 1
    fi
}
