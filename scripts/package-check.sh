#!/usr/bin/env bash
# Installs the Debian package the way a user would, into a minimal clean Debian 12 root made for
# the check from this machine's configured Debian package source, and runs the program there:
#
#   bash scripts/package-check.sh [dist/quillmere-desktop_*.deb]
#
# The root is made with mmdebstrap (variant "apt": essential packages and apt, nothing else);
# inside it `apt-get install ./quillmere-desktop_*.deb` fetches the dependencies, then
# `quillmere-desktop --version` and `--help` must answer. The root is removed afterwards.
# Needs root (the clean root is a chroot); QM_PACKAGE_SOURCES names another sources file.
set -euo pipefail
cd "$(dirname "$0")/.."
DEB=${1:-$(ls dist/quillmere-desktop_*.deb 2>/dev/null | tail -n1)}
[ -f "$DEB" ] || { echo "package-check: no package (bash scripts/package.sh builds dist/quillmere-desktop_*.deb)" >&2; exit 2; }
DEB=$(cd "$(dirname "$DEB")" && pwd)/$(basename "$DEB")
[ "$(id -u)" = 0 ] || { echo "package-check: needs root for the clean root: sudo bash scripts/package-check.sh" >&2; exit 2; }
command -v mmdebstrap >/dev/null || bash scripts/install-deps.sh --package

# This machine's own package source for Debian 12, as apt here has it.
T=$(mktemp -d /tmp/qm-package-check.XXXXXX)
trap 'rm -rf --one-file-system "$T"' EXIT
SOURCES=${QM_PACKAGE_SOURCES:-}
if [ -z "$SOURCES" ]; then
    SOURCES=$T/sources
    bash scripts/bookworm-sources.sh >"$SOURCES"
fi
[ -s "$SOURCES" ] || { echo "package-check: no Debian 12 (bookworm) package source configured here" >&2; exit 2; }

echo "== package: $(basename "$DEB") ($(du -h "$DEB" | cut -f1))"
echo "== package source:"
grep -E '^(URIs|Suites|deb )' "$SOURCES" | sed 's/^/   /'
start=$SECONDS
# shellcheck disable=SC2016 # "$1" is the new root, as mmdebstrap hands it to each hook
# The hooks run inside the new root (mmdebstrap mounts /proc, /dev and /sys for them and keeps
# services from starting there).
mmdebstrap --variant=apt --quiet \
    --customize-hook='echo "== clean root: $(ls "$1" | tr "\n" " ")"' \
    --customize-hook='echo "== packages in the clean root before the install: $(chroot "$1" dpkg-query -W | wc -l)"' \
    --customize-hook="copy-in '$DEB' /root" \
    --customize-hook='echo "== apt-get install ./'"$(basename "$DEB")"'"' \
    --customize-hook='chroot "$1" sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./quillmere-desktop_*.deb" >"$1/root/apt.log" 2>&1 || { tail -n 30 "$1/root/apt.log"; exit 1; }' \
    --customize-hook='grep -E "^([0-9]+ upgraded|Need to get|Setting up quillmere)" "$1/root/apt.log" | sed "s/^/   /"' \
    --customize-hook='echo "== packages after the install: $(chroot "$1" dpkg-query -W | wc -l)"' \
    --customize-hook='echo "== quillmere-desktop --version"; chroot "$1" quillmere-desktop --version' \
    --customize-hook='echo "== quillmere-desktop --help"; chroot "$1" quillmere-desktop --help' \
    --customize-hook='chroot "$1" quillmere-desktop --version | grep -Eq "^quillmere-desktop [0-9]+(\.[0-9]+){3}$"' \
    --customize-hook='chroot "$1" quillmere-desktop --help | grep -q -- -onlySSO' \
    bookworm "$T/root" "$SOURCES"
echo "== package check passed in $((SECONDS - start)) s (the clean root is removed)"
