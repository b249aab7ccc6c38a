#!/usr/bin/env bash
# with-xvfb.sh CMD... — runs CMD on a private Xvfb display (a free display number, no reset).
set -euo pipefail
SCREEN=${QM_XVFB_SCREEN:-1920x1080x24}
r=$(mktemp)
Xvfb -displayfd 3 -screen 0 "$SCREEN" -nolisten tcp -noreset 3>"$r" 2>/dev/null &
xpid=$!
trap 'kill $xpid 2>/dev/null; wait $xpid 2>/dev/null; rm -f "$r"' EXIT
for _ in $(seq 1 100); do [ -s "$r" ] && break; sleep 0.05; done
[ -s "$r" ] || { echo "with-xvfb: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$r")"
unset QT_QPA_PLATFORM
"$@"
