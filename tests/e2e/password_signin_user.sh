#!/usr/bin/env bash
# The user's side of password_signin.sh; runs inside with-xvfb.sh + with-keyring.sh, so $DISPLAY
# and $HOME are the test's own.
#
#   password_signin_user.sh T APP OUT RDP_BG USER_PASSWORD WM_CLOSE
#
# Both starts end as a user ends them, by the window's close button; each must end with status 0
# and without a sanitizer report, and no secret may be in a file the program wrote.
set -euo pipefail
[ -n "${QM_E2E_TRACE:-}" ] && set -x
T=$1 APP=$2 OUT=$3 RDP_BG=$4 USER_PASSWORD=$5 WM_CLOSE=$6
. "$(dirname "$0")/../support/harness.sh"
export QUILLMERE_DEPLOYMENT=$T/deployment.conf
unset QT_QPA_PLATFORM
echo "$HOME" >"$T/home.path"

APP_PID=
trap 'if [ -n "$APP_PID" ]; then stop_processes "$APP_PID"; fi' EXIT

# close_app WID OUTPUT: the window's close button; the program must end by itself, cleanly.
close_app() {
    "$WM_CLOSE" "$1" || fail "cannot close window $1"
    local status=0
    wait_for 30 eval '! kill -0 "$APP_PID"' || fail "the program did not end when its window was closed"
    wait "$APP_PID" || status=$?
    APP_PID=
    program_ended_cleanly "$status" "$2"
}

# no_secret_in_files WHEN: no secret in the files the program wrote (settings, exchange folder,
# caches); the remembered password lives sealed in the keyring, whose file is not plain text.
no_secret_in_files() {
    local hits
    hits=$(grep -rlaF -f "$T/secrets" "$HOME" "${XDG_RUNTIME_DIR:-/nonexistent}" 2>/dev/null | head -n3 || true)
    [ -z "$hits" ] || fail "a secret appeared in a file the program wrote $1: $hits"
}

# ---- first start: both ways offered; type the account, tick Remember me, the password, Enter.
# Every logging category is switched on (ours, Qt's, and with ours FreeRDP's): the whole output
# of the sign-in is checked for secrets afterwards.
QT_LOGGING_RULES='*=true' "$APP" --allow-root >"$T/app1.out" 2>&1 &
APP_PID=$!
WID=$(timeout 20 xdotool search --sync --onlyvisible --name '^Login$' | head -n1) || fail "no sign-in window"
xdotool windowfocus --sync "$WID"
type_account "$WID" 'corp\jsmith' "$USER_PASSWORD"
# Remember me: cbRememberMe at 184,101 in LoginPanel (0,117).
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
px=
deadline=$((SECONDS + 40))
while [ $SECONDS -lt $deadline ]; do
    import -window "$SWID" "$T/session.png" 2>/dev/null || { sleep 0.5; continue; }
    px=$(convert "$T/session.png" -crop 200x200+100+100 +repage -resize '1x1!' -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:)
    read -r r g b <<<"$px"
    er=$((16#${RDP_BG:0:2})) eg=$((16#${RDP_BG:2:2})) eb=$((16#${RDP_BG:4:2}))
    d=$(((r > er ? r - er : er - r) + (g > eg ? g - eg : eg - g) + (b > eb ? b - eb : eb - b)))
    if [ $d -le 30 ]; then
        seen=1
        break
    fi
    sleep 0.5
done
cp "$T/session.png" "$OUT/e2e_password_signin_session.png" 2>/dev/null || true
[ -n "$seen" ] || fail "the remote desktop's colour #$RDP_BG did not appear in the session window (last mean $px)"
close_app "$SWID" "$T/app1.out"
no_secret_in_files "at the first close"

# ---- second start: only user name and password (window height 290), the boxes remembered
"$APP" --allow-root >"$T/app2.out" 2>&1 &
APP_PID=$!
WID=$(timeout 20 xdotool search --sync --onlyvisible --name '^Login$' | head -n1) || fail "no sign-in window at the second start"
geo=$(xdotool getwindowgeometry --shell "$WID")
eval "$geo"
[ "$HEIGHT" = 290 ] || fail "the second start's sign-in window is $HEIGHT high, not 290 (only user name and password)"
import -window "$WID" "$OUT/e2e_password_signin_second_start.png" 2>/dev/null || true
close_app "$WID" "$T/app2.out"
no_secret_in_files "at the second close"
echo ok >"$T/user.ok"
