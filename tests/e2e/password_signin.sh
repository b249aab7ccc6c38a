#!/usr/bin/env bash
# End-to-end password sign-in, as a user does it. One loopback host plays the whole service side:
# the administration service (HTTPS 443), the data server (TCP 96), the tether service (UDP 96)
# and a real RDP server (3389). The real program runs under Xvfb with an isolated HOME and an
# unlocked keyring; xdotool types the account and the password and presses Enter.
#
#   password_signin.sh APP ADMIN_PEER DATASERVER_PEER TETHER_PEER WM_CLOSE
#
# Checks: the remote desktop's colour in the session window (screenshot left in $QM_TEST_OUT),
# the account request's target, initUser at the data server, the tether registration, that the
# next start offers only user name and password, that each start ends cleanly when its window is
# closed, and that no secret leaked into the program's output (every logging category on at the
# first start) or files. Exit 77 (skipped) when not root: the peers need the fixed ports.
set -euo pipefail

APP=$1 ADMIN_PEER=$2 DATASERVER_PEER=$3 TETHER_PEER=$4 WM_CLOSE=$5
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
. "$SRC/tests/support/harness.sh"
RDP_SERVER=$SRC/tests/support/rdp-test-server.sh
OUT=${QM_TEST_OUT:-/tmp}
IP=${QM_E2E_HOST:-127.0.1.10}
mkdir -p "$OUT"

if [ "$(id -u)" != 0 ]; then
    echo "skipped: the peers listen on the fixed ports 443, 96 and 3389 (needs root)"
    exit 77
fi

T=$(mktemp -d /tmp/qm-e2e.XXXXXX)
RDP_PID=
cleanup() {
    local rc=$?
    stop_processes "${QM_STARTED[@]}"
    [ -n "$RDP_PID" ] && "$RDP_SERVER" stop "$RDP_PID" >/dev/null 2>&1 || true
    scratch_after $rc "$T" 20
    exit $rc
}
trap cleanup EXIT

# The secrets of this run. The password has the characters that must be percent-encoded.
USER_PASSWORD='Pa&ss+w=rd %7 x'
SSO_MARKER='#Mk?%20&x=y+QmE2E!'           # 18 characters with a meaning of their own in a URL
RDP_PASSWORD='Rdp#7xQ!z'                  # 9 characters
SECURE_KEY='Sk8#e2eK'                     # 8 characters
ENC_PASSWORD='Pa%26ss%2Bw%3Drd%20%257%20x'
printf '%s\n' "$USER_PASSWORD" "$ENC_PASSWORD" "$SSO_MARKER" "$RDP_PASSWORD" "$SECURE_KEY" >"$T/secrets"

# ---- test CA, deployment file
"$HERE/make-test-ca.sh" "$T/ca" "$IP"
cat >"$T/deployment.conf" <<EOF
[deployment]
admin_host=$IP
sso_login_marker=$SSO_MARKER
sso_client_id=00000000-0000-0000-0000-000000000000
desktop_config_token=0123456789ab
ms_login_host=login.invalid
ms_graph_host=graph.invalid
rdp_password=$RDP_PASSWORD
data_server_secure_key=$SECURE_KEY
ca_bundle=$T/ca/ca.pem
EOF

# ---- the service side on $IP
start_service_side "$IP" "$T" "$SECURE_KEY" 42

eval "$("$RDP_SERVER" --backend shadow --bind "$IP" --port 3389 --user JSMITH --password "$RDP_PASSWORD")"
RDP_PID=$pid
RDP_BG=$bg
[ -n "$RDP_BG" ] || fail "rdp-test-server printed no background colour"

# ---- the user's side: an isolated HOME with a keyring, on a private X display

"$SRC/tests/support/with-xvfb.sh" "$SRC/tests/support/with-keyring.sh" "$HERE/password_signin_user.sh" \
    "$T" "$APP" "$OUT" "$RDP_BG" "$USER_PASSWORD" "$WM_CLOSE" || fail "the user's side failed"
[ -f "$T/user.ok" ] || fail "the user's side did not finish"

# ---- what the service side saw
grep -qxF "GET /CloudLogin.php?u=JSMITH&d=CORP&p=$ENC_PASSWORD HTTP/1.1" "$T/admin-requests.log" ||
    fail "the administration service did not see /CloudLogin.php?u=JSMITH&d=CORP&p=<encoded password>"
grep -q '^call initUser .*user_name:[A-Z]*=JSMITH' "$T/dataserver.log" ||
    fail "the data server did not see initUser for JSMITH"
grep -qE ' CMD#REG#S#42#[^#]*#quillmere-desktop$' "$T/tether.log" ||
    fail "the tether service did not see the registration of user 42"

# ---- no secret in the program's output (the first start's with every logging category on)
grep -q 'qm\.\|debug\|DEBUG' "$T/app1.out" || fail "logging was switched on, yet the first start wrote no log"
if grep -qaF -f "$T/secrets" "$T/app1.out" "$T/app2.out"; then
    fail "a secret appeared in the program's output: $(grep -naF -f "$T/secrets" "$T/app1.out" "$T/app2.out" | cut -c1-120 | head -n3)"
fi
echo "password sign-in end to end: ok"
