#!/usr/bin/env bash
# End-to-end password sign-in, as a user does it. One loopback host plays the whole service side:
# the administration service (HTTPS 443), the data server (TCP 96), the tether service (UDP 96)
# and a real RDP server (3389). The real program runs under Xvfb with an isolated HOME and an
# unlocked keyring; xdotool types the account and the password and presses Enter.
#
#   password_signin.sh APP ADMIN_PEER DATASERVER_PEER TETHER_PEER
#
# Checks: the remote desktop's colour in the session window (screenshot left in $QM_TEST_OUT),
# the account request's target, initUser at the data server, the tether registration, that the
# next start offers only user name and password, and that no secret leaked into the program's
# output (with every logging category switched on) or files. Exit 77 (skipped) when not root: the peers need the fixed ports.
set -euo pipefail

APP=$1 ADMIN_PEER=$2 DATASERVER_PEER=$3 TETHER_PEER=$4
HERE=$(cd "$(dirname "$0")" && pwd)
SRC=$(cd "$HERE/../.." && pwd)
RDP_SERVER=${QM_RDP_TEST_SERVER:-$SRC/../shared/tools/rdp-test-server}
OUT=${QM_TEST_OUT:-/tmp}
IP=${QM_E2E_HOST:-127.0.1.10}
mkdir -p "$OUT"

if [ "$(id -u)" != 0 ]; then
    echo "skipped: the peers listen on the fixed ports 443, 96 and 3389 (needs root)"
    exit 77
fi

T=$(mktemp -d /tmp/qm-e2e.XXXXXX)
PIDS=()
RDP_PID=
cleanup() {
    local rc=$?
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    [ -n "$RDP_PID" ] && "$RDP_SERVER" stop "$RDP_PID" >/dev/null 2>&1 || true
    if [ $rc -ne 0 ]; then
        echo "--- failed; logs in $T" >&2
        for f in "$T"/*.log "$T"/*.out; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }; done
    else
        rm -rf "$T"
    fi
    exit $rc
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# wait_for SECONDS COMMAND...: polls the command every 0.1 s until it succeeds.
wait_for() {
    local limit=$1; shift
    local n=$((limit * 10))
    while [ $n -gt 0 ]; do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
        n=$((n - 1))
    done
    return 1
}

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
printf '{"/CloudLogin.php": {"status": 200, "body": "\\"%s\\"\\r\\n"}}\n' "$IP" >"$T/admin-script.json"
"$ADMIN_PEER" --bind "$IP" --port 443 --cert "$T/ca/server.pem" --key "$T/ca/server.key" \
    --log "$T/admin-requests.log" --script "$T/admin-script.json" >"$T/admin.out" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q ready "$T/admin.out" || fail "the administration service peer did not start"

"$DATASERVER_PEER" --listen "$IP:96" --secure-key "$SECURE_KEY" --user-id 42 >"$T/dataserver.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q '^listening' "$T/dataserver.log" || fail "the data server peer did not start"
# The tether peer reads commands from its standard input: give it one that stays open and silent.
mkfifo "$T/tether.in"
exec 9<>"$T/tether.in"
"$TETHER_PEER" --listen "$IP:96" <"$T/tether.in" >"$T/tether.log" 2>&1 &
PIDS+=($!)
wait_for 10 grep -q '^listening' "$T/tether.log" || fail "the tether peer did not start"

eval "$("$RDP_SERVER" --backend shadow --bind "$IP" --port 3389 --user JSMITH --password "$RDP_PASSWORD")"
RDP_PID=$pid
RDP_BG=$bg
[ -n "$RDP_BG" ] || fail "rdp-test-server printed no background colour"

# ---- the user's side: an isolated HOME with a keyring, on a private X display
cat >"$T/user.sh" <<'EOF'
#!/usr/bin/env bash
# Runs inside with-xvfb.sh + with-keyring.sh: $DISPLAY and $HOME are the test's own.
set -euo pipefail
[ -n "${QM_E2E_TRACE:-}" ] && set -x
T=$1 APP=$2 OUT=$3 RDP_BG=$4 USER_PASSWORD=$5
export QUILLMERE_DEPLOYMENT=$T/deployment.conf
unset QT_QPA_PLATFORM
echo "$HOME" >"$T/home.path"
fail() { echo "FAIL: $*" >&2; exit 1; }
wait_for() {
    local limit=$1; shift
    local n=$((limit * 10))
    while [ $n -gt 0 ]; do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
        n=$((n - 1))
    done
    return 1
}
APP_PID=
stop_app() {
    if [ -n "$APP_PID" ]; then
        kill "$APP_PID" 2>/dev/null || true
        wait "$APP_PID" 2>/dev/null || true
    fi
    APP_PID=
}
trap stop_app EXIT

# click WID X Y: a click at client coordinates of the window.
click() {
    xdotool mousemove --window "$1" "$2" "$3" click 1
}

# ---- first start: both ways offered; type the account, tick Remember me, the password, Enter.
# Every logging category is switched on (ours, Qt's, and with ours FreeRDP's): the sign-in's
# whole output is then checked for secrets below.
QT_LOGGING_RULES='*=true' "$APP" >"$T/app1.out" 2>&1 &
APP_PID=$!
WID=$(timeout 20 xdotool search --sync --onlyvisible --name '^Login$' | head -n1) || fail "no sign-in window"
xdotool windowfocus --sync "$WID"
# LoginPanel lies at 0,117; eUsername at 182,35 and ePassword at 182,67 in it; cbRememberMe at 184,101.
click "$WID" 290 164
xdotool type --delay 12 -- 'corp\jsmith'
click "$WID" 290 196
xdotool type --delay 12 -- "$USER_PASSWORD"
click "$WID" 192 226
xdotool key Return

SWID=$(timeout 30 xdotool search --sync --onlyvisible --name '^Quillmere Desktop$' | head -n1) ||
    fail "no session window"
# The test server's certificate is self-signed: the user is asked and connects once. The
# question's default button is Cancel; the one before it is "Connect once". (Without the
# question the desktop's colour below still decides.)
if CWID=$(timeout 20 xdotool search --sync --onlyvisible --name "^Remote computer's certificate\$" | head -n1); then
    xdotool windowfocus --sync "$CWID"
    import -window "$CWID" "$OUT/e2e_password_signin_certificate.png" 2>/dev/null || true
    xdotool key --window "$CWID" shift+Tab space
fi
# The cover hides the desktop for five seconds; then the remote desktop's colour must show.
seen=
deadline=$((SECONDS + 40))
while [ $SECONDS -lt $deadline ]; do
    import -window "$SWID" "$T/session.png" 2>/dev/null || { sleep 0.5; continue; }
    px=$(convert "$T/session.png" -crop 200x200+100+100 +repage -resize '1x1!' -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:)
    read -r r g b <<<"$px"
    er=$((16#${RDP_BG:0:2})) eg=$((16#${RDP_BG:2:2})) eb=$((16#${RDP_BG:4:2}))
    d=$(( (r > er ? r - er : er - r) + (g > eg ? g - eg : eg - g) + (b > eb ? b - eb : eb - b) ))
    if [ $d -le 30 ]; then seen=1; break; fi
    sleep 0.5
done
cp "$T/session.png" "$OUT/e2e_password_signin_session.png" 2>/dev/null || true
[ -n "$seen" ] || fail "the remote desktop's colour #$RDP_BG did not appear in the session window (last mean $px)"
stop_app

# ---- second start: only user name and password (window height 290), the boxes remembered
"$APP" >"$T/app2.out" 2>&1 &
APP_PID=$!
WID=$(timeout 20 xdotool search --sync --onlyvisible --name '^Login$' | head -n1) || fail "no sign-in window at the second start"
geo=$(xdotool getwindowgeometry --shell "$WID")
eval "$geo"
[ "$HEIGHT" = 290 ] || fail "the second start's sign-in window is $HEIGHT high, not 290 (only user name and password)"
import -window "$WID" "$OUT/e2e_password_signin_second_start.png" 2>/dev/null || true
stop_app

# No secret in the files the program wrote (settings, exchange folder, caches); the remembered
# password lives sealed in the keyring, whose file is not plain text.
if grep -rlaF -f "$T/secrets" "$HOME" "${XDG_RUNTIME_DIR:-/nonexistent}" 2>/dev/null | grep -q .; then
    fail "a secret appeared in a file the program wrote: $(grep -rlaF -f "$T/secrets" "$HOME" "${XDG_RUNTIME_DIR:-/nonexistent}" | head -n3)"
fi
echo ok >"$T/user.ok"
EOF
chmod +x "$T/user.sh"

"$SRC/tests/support/with-xvfb.sh" "$SRC/tests/support/with-keyring.sh" \
    "$T/user.sh" "$T" "$APP" "$OUT" "$RDP_BG" "$USER_PASSWORD" || fail "the user's side failed"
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
