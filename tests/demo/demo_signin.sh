#!/usr/bin/env bash
# The newcomer's demo, as a newcomer meets it: scripts/demo.sh starts the demo service and the
# client on a private X display; xdotool signs in with the printed demo account; the remote
# desktop's colour must fill the session window. The demo desktop then opens a web page and
# exports a document, which is saved through the save dialog. Two files dragged from another X
# client onto the session window must arrive at the demo's data server, and the demo must say so
# on its terminal. Closing the session window must end the demo with nothing it started left
# running.
#
#   demo_signin.sh APP ADMIN_PEER DATASERVER_PEER TETHER_PEER WM_CLOSE [SCALE]
#   demo_signin.sh --readme WM_CLOSE
#
# --readme: the README's run command itself, exactly as written, in a fresh copy of the checkout
# (so with a build folder of its own, built from nothing), as root with no account behind sudo,
# as a build machine runs it; the same steps follow.
# SCALE 2: the client runs at 200 % (QT_SCALE_FACTOR=2); the remote desktop must still appear
# pixel for pixel, and the web page and document steps are left out.
# Exit 77 (skipped) when not root: the demo needs the fixed ports 443 and 96.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
# shellcheck source=../support/harness.sh
. "$SRC/tests/support/harness.sh"
README_RUN=0
if [ "${1:-}" = --readme ]; then
    README_RUN=1 WM_CLOSE=$2 SCALE=1
else
    export QM_DEMO_APP=$1 QM_DEMO_ADMIN_PEER=$2 QM_DEMO_DATASERVER_PEER=$3 QM_DEMO_TETHER_PEER=$4
    WM_CLOSE=$5
    SCALE=${6:-1}
fi
OUT=${QM_TEST_OUT:-/tmp}
export QM_DEMO_HOST=${QM_DEMO_TEST_HOST:-127.0.9.1}

if [ "$(id -u)" != 0 ]; then
    echo "skipped: the demo service listens on the fixed ports 443 and 96 (needs root)"
    exit 77
fi

T=$(mktemp -d /tmp/qm-demo-test.XXXXXX)
cleanup() {
    local rc=$?
    scratch_after $rc "$T" 30
    exit $rc
}
trap cleanup EXIT


# The build inside keeps this machine's compiler cache (the keyring wrapper moves HOME).
export CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir 2>/dev/null || echo "$HOME/.cache/ccache")}
"$SRC/tests/support/with-xvfb.sh" "$SRC/tests/support/with-keyring.sh" "$HERE/demo_signin_user.sh" "$T" "$SRC" "$OUT" "$WM_CLOSE" "$SCALE" "$README_RUN" ||
    exit 1
[ -f "$T/user.ok" ] || { echo "FAIL: the user's side did not finish" >&2; exit 1; }
echo "demo sign-in: ok"
