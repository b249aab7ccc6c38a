#!/usr/bin/env bash
# The user's side of sso_signin.sh, inside with-xvfb.sh + with-keyring.sh: $DISPLAY and $HOME
# are the test's own.
set -euo pipefail
T=$1 SRC=$2 OUT=$3 WM_CLOSE=$4 MODE=$5
# shellcheck source=../support/harness.sh
. "$SRC/tests/support/harness.sh"
# find_focused SECONDS TITLE: the id of a visible window titled TITLE, once it takes the focus
# (a window found while it is being re-created is looked for again).
find_focused() {
    local n=$(($1 * 5)) w
    while [ $n -gt 0 ]; do
        w=$(xdotool search --onlyvisible --name "^$2\$" 2>/dev/null | head -n1) &&
            [ -n "$w" ] && xdotool windowfocus --sync "$w" 2>/dev/null && { echo "$w"; return 0; }
        sleep 0.2
        n=$((n - 1))
    done
    return 1
}
# geometry_of SECONDS TITLE: xdotool's --shell geometry of the focused window titled TITLE. A
# window of that title that goes between being found and being asked (the window manager's and the
# web engine's short-lived ones) is passed over and the search made anew.
geometry_of() {
    local n=$(($1 * 5)) w
    while [ $n -gt 0 ]; do
        w=$(find_focused 1 "$2") && xdotool getwindowgeometry --shell "$w" 2>/dev/null && return 0
        n=$((n - 5))
    done
    return 1
}
export QT_LOGGING_RULES='*=true'
export QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu
# Chromium's allocator inside the web engine trips ASan's delete-size check (sanitizer builds).
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}new_delete_type_mismatch=0
# The web engine keeps allocations at exit that LeakSanitizer cannot name (its stacks end in
# Chromium's own memory): with the embedded browser leaks are not checked here, as in
# test_sso_browser; the sign-in code itself is leak-checked in test_sso_signin and by the
# default-browser run of this test. Every other sanitizer report still fails the run.
[ "$MODE" = embedded ] && export ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0

# ---- the demo service
export QM_DEMO_INFO=$T/demo.info
bash "$SRC/scripts/demo.sh" /nonexistent --allow-root </dev/null >"$T/demo.out" 2>&1 &
DEMO=$!
up() { test -s "$QM_DEMO_INFO" || ! kill -0 "$DEMO"; }
wait_for 60 up
test -s "$QM_DEMO_INFO" || fail "the demo did not come up"
# shellcheck disable=SC1090
. "$QM_DEMO_INFO"
cp "$demo_dir/deployment.conf" "$T/deployment.conf"
{
    grep -E '^(rdp_password|data_server_secure_key|sso_login_marker|desktop_config_token)=' "$demo_dir/deployment.conf" |
        sed 's/^[^=]*=//'
    cat "$demo_dir/client-secret"
} >"$T/secrets"

# ---- the default browser: a real headless Chromium, trusting the stand-in's key only
if [ "$MODE" = default ]; then
    SPKI=$(openssl x509 -in "$demo_dir/ca/server.pem" -pubkey -noout | openssl pkey -pubin -outform der |
        openssl dgst -sha256 -binary | base64)
    cat >"$T/browser.sh" <<EOB
#!/bin/sh
printf '%s\n' "\$1" >>"$T/opened-urls"
mkdir -p "$T/chromium"
HOME=$T/chromium TMPDIR=$T/chromium chromium --headless --no-sandbox --disable-gpu --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync --disable-quic \
  --ignore-certificate-errors-spki-list=$SPKI --user-data-dir=$T/chromium/profile "\$1" \
  >"$T/chromium.log" 2>&1 &
echo \$! >"$T/browser.pid"
EOB
    chmod +x "$T/browser.sh"
    mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
    printf '[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\n' "$T/browser.sh" \
        >"$XDG_DATA_HOME/applications/test-browser.desktop"
    printf '[Default Applications]\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\n' \
        | tee "$XDG_CONFIG_HOME/mimeapps.list" >"$XDG_DATA_HOME/applications/mimeapps.list"
fi

WID=$(find_focused 60 Login) || fail "no sign-in window"
# SSOPanel at 0,249: the gear at 4,57 (32 x 32); SSOPanelInner at 100,35 with bSSO at 10,20 (301 x 32).
if [ "$MODE" = embedded ]; then
    click "$WID" 20 322
    sleep 0.5
    xdotool key Down Return
    sleep 0.3
fi
click "$WID" 260 320

if [ "$MODE" = default ]; then
    # The reminder, ticked "Dont show again", then Ok.
    IWID=$(find_focused 20 Quillmere) || fail "no reminder"
    import -window "$IWID" "$OUT/e2e_sso_reminder.png" 2>/dev/null || true
    click "$IWID" 85 109
    click "$IWID" 187 140
    wait_for 30 test -s "$T/opened-urls" || fail "the default browser was not asked to open the sign-in page"
else
    geo=$(geometry_of 30 Quillmere) || fail "no browser window"
    eval "$geo"
    [ "$WIDTH" = 816 ] && [ "$HEIGHT" = 634 ] || fail "the browser window is ${WIDTH}x$HEIGHT, not 816x634"
    # The page is up once the stand-in has served it (it hands out a code with the page); its
    # button has the focus: Enter presses it. Pressed again until the token request comes (the
    # page may still be drawing at the first press).
    wait_for 60 test -s "$T/idp-secrets" || fail "the browser window did not ask for the stand-in's page"
    code_redeemed() { [ "$(wc -l <"$T/idp-secrets")" -ge 2 ]; } # the verifier came with the token request
    for _ in $(seq 1 20); do
        sleep 1.5
        code_redeemed && break
        find_focused 5 Quillmere >/dev/null || break # the window closes once the code has come
        xdotool key Return 2>/dev/null || true
    done
    wait_for 10 code_redeemed || fail "pressing the page's button did not bring the code back"
fi

SWID=$(timeout 60 xdotool search --sync --onlyvisible --name '^Quillmere Desktop$' | head -n1) ||
    fail "no session window"
seen=
shows_colour "$SWID" "$T/session.png" 160x80+40+40 "$demo_bg" && seen=1
cp "$T/session.png" "$OUT/e2e_sso_${MODE}_session.png" 2>/dev/null || true
# shellcheck disable=SC2154 # distance: set by shows_colour
[ -n "$seen" ] || fail "the demo desktop's colour #$demo_bg did not fill the session window (distance $distance)"
[ -f "$T/browser.pid" ] && kill "$(cat "$T/browser.pid")" 2>/dev/null || true

# The e-mail look-up and the sign-in with the marker.
grep -qF 'GET /GetUserByEmail.php?e=demo%40quillmere.example ' "$demo_dir/admin-requests.log" ||
    grep -qF 'GET /GetUserByEmail.php?e=demo@quillmere.example ' "$demo_dir/admin-requests.log" ||
    fail "the administration service saw no e-mail look-up for demo@quillmere.example"

"$WM_CLOSE" "$SWID"
for _ in $(seq 1 200); do kill -0 "$DEMO" 2>/dev/null || break; sleep 0.1; done
kill -0 "$DEMO" 2>/dev/null && fail "the demo did not end when the client's window closed"
# The demo ends with the program's own status.
status=0
wait "$DEMO" || status=$?
program_ended_cleanly "$status" "$T/demo.out"

# ---- the next start offers only the Microsoft sign-in (window height 267)
QUILLMERE_DEPLOYMENT=$T/deployment.conf "$QM_DEMO_APP" --allow-root >"$T/app2.out" 2>&1 &
APP=$!
WID=$(timeout 30 xdotool search --sync --onlyvisible --name '^Login$' | head -n1) || fail "no sign-in window at the next start"
eval "$(xdotool getwindowgeometry --shell "$WID")"
import -window "$WID" "$OUT/e2e_sso_${MODE}_next_start.png" 2>/dev/null || true
[ "$HEIGHT" = 267 ] || fail "the next start's sign-in window is $HEIGHT high, not 267 (Microsoft sign-in only)"
# Closed as a user closes it: the program ends by itself, cleanly.
"$WM_CLOSE" "$WID" || fail "cannot close the sign-in window"
wait_for 30 eval '! kill -0 "$APP"' || fail "the program did not end when its sign-in window was closed"
status=0
wait "$APP" || status=$?
program_ended_cleanly "$status" "$T/app2.out"

# ---- no secret anywhere: the program's output (every logging category on) and its files
cat "$T/idp-secrets" >>"$T/secrets"
[ "$(wc -l <"$T/idp-secrets")" -ge 3 ] || fail "the stand-in recorded no code, verifier and token"
if grep -qaF -f "$T/secrets" "$T/demo.out" "$T/app2.out"; then
    fail "a secret appeared in the program's output: $(grep -aoF -f "$T/secrets" "$T/demo.out" "$T/app2.out" | head -n3)"
fi
if grep -rlaF -f "$T/secrets" "$HOME" 2>/dev/null | grep -v "^$T/" | grep -q .; then
    fail "a secret appeared in a file: $(grep -rlaF -f "$T/secrets" "$HOME" | head -n3)"
fi
echo ok >"$T/user.ok"
