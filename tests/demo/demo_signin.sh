#!/usr/bin/env bash
# The newcomer's demo, as a newcomer meets it: scripts/demo.sh starts the demo service and the
# client on a private X display; xdotool signs in with the printed demo account; the remote
# desktop's colour must fill the session window. The demo desktop then opens a web page and
# exports a document, which is saved through the save dialog. Closing the session window must end
# the demo with nothing it started left running.
#
#   demo_signin.sh APP ADMIN_PEER DATASERVER_PEER TETHER_PEER WM_CLOSE [SCALE]
#
# SCALE 2: the client runs at 200 % (QT_SCALE_FACTOR=2); the remote desktop must still appear
# pixel for pixel, and the web page and document steps are left out.
# Exit 77 (skipped) when not root: the demo needs the fixed ports 443 and 96.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
export QM_DEMO_APP=$1 QM_DEMO_ADMIN_PEER=$2 QM_DEMO_DATASERVER_PEER=$3 QM_DEMO_TETHER_PEER=$4
WM_CLOSE=$5
SCALE=${6:-1}
OUT=${QM_TEST_OUT:-/tmp}
export QM_DEMO_HOST=${QM_DEMO_TEST_HOST:-127.0.9.1}

if [ "$(id -u)" != 0 ]; then
    echo "skipped: the demo service listens on the fixed ports 443 and 96 (needs root)"
    exit 77
fi

T=$(mktemp -d /tmp/qm-demo-test.XXXXXX)
cleanup() {
    local rc=$?
    if [ $rc -ne 0 ]; then
        echo "--- failed; files in $T" >&2
        for f in "$T"/*.out "$T"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 30 "$f" >&2; }; done
    else
        rm -rf "$T"
    fi
    exit $rc
}
trap cleanup EXIT


"$SRC/tests/support/with-xvfb.sh" "$SRC/tests/support/with-keyring.sh" "$HERE/demo_signin_user.sh" "$T" "$SRC" "$OUT" "$WM_CLOSE" "$SCALE" ||
    exit 1
[ -f "$T/user.ok" ] || { echo "FAIL: the user's side did not finish" >&2; exit 1; }
echo "demo sign-in: ok"
