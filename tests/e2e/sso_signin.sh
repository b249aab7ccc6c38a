#!/usr/bin/env bash
# End-to-end Microsoft sign-in, as a user does it, against the demo service (scripts/demo.sh):
# the administration service, data server, tether service and a real RDP server, plus the
# identity platform stand-in over HTTPS. The real program runs under Xvfb with an isolated HOME
# and an unlocked keyring, every logging category on.
#
#   sso_signin.sh MODE APP ADMIN_PEER DATASERVER_PEER TETHER_PEER IDENTITY_PEER WM_CLOSE
#
# MODE embedded: "Use my default browser" is unticked under the gear; the client's own browser
#   window shows the stand-in's page and the user presses its button (Enter on it).
# MODE default: a real headless Chromium is the desktop's default browser; the reminder comes
#   first and is ticked "Dont show again".
# Checks: the remote desktop's colour in the session window, the e-mail look-up, that the next
# start offers only the Microsoft sign-in, and that no secret (client secret, code, verifier,
# token, marker) shows in the program's output or files. Exit 77 (skipped) when not root.
set -euo pipefail

MODE=$1
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
# shellcheck source=../support/harness.sh
. "$SRC/tests/support/harness.sh"
export QM_DEMO_APP=$2 QM_DEMO_ADMIN_PEER=$3 QM_DEMO_DATASERVER_PEER=$4 QM_DEMO_TETHER_PEER=$5
export QM_DEMO_IDENTITY_PEER=$6
WM_CLOSE=$7
OUT=${QM_TEST_OUT:-/tmp}
case "$MODE" in
    embedded) export QM_DEMO_HOST=${QM_SSO_TEST_HOST:-127.0.9.11} ;;
    default) export QM_DEMO_HOST=${QM_SSO_TEST_HOST:-127.0.9.12} QM_DEMO_IDP_AUTO_APPROVE=1 ;;
    *) echo "usage: sso_signin.sh embedded|default ..." >&2; exit 2 ;;
esac

if [ "$(id -u)" != 0 ]; then
    echo "skipped: the demo service listens on the fixed ports 443 and 96 (needs root)"
    exit 77
fi

T=$(mktemp -d /tmp/qm-sso-test.XXXXXX)
export QM_DEMO_IDP_SECRETS_LOG=$T/idp-secrets
cleanup() {
    local rc=$?
    [ -f "$T/browser.pid" ] && kill "$(cat "$T/browser.pid")" 2>/dev/null || true
    scratch_after $rc "$T" 30
    exit $rc
}
trap cleanup EXIT


"$SRC/tests/support/with-xvfb.sh" "$SRC/tests/support/with-keyring.sh" "$HERE/sso_signin_user.sh" "$T" "$SRC" "$OUT" "$WM_CLOSE" "$MODE" ||
    exit 1
[ -f "$T/user.ok" ] || { echo "FAIL: the user's side did not finish" >&2; exit 1; }
echo "Microsoft sign-in end to end ($MODE browser): ok"
