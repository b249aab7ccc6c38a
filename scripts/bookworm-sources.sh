#!/usr/bin/env bash
# Prints this machine's package sources for Debian 12 (bookworm), as apt here has them, for the
# clean roots of scripts/package-check.sh and scripts/clean-root-check.sh:
#
#   bash scripts/bookworm-sources.sh >sources
#
# deb822 files are copied whole, one-line files only their bookworm "deb" lines. Exits non-zero
# when there is none.
set -euo pipefail
found=0
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && grep -q bookworm "$f" || continue
    case "$f" in
        *.sources) cat "$f"; echo; found=1 ;;
        *) grep -E '^[[:space:]]*deb[[:space:]].*bookworm' "$f" && found=1 || true ;;
    esac
done
[ $found = 1 ] || { echo "no Debian 12 (bookworm) package source configured here" >&2; exit 2; }
