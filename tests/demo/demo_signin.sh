#!/usr/bin/env bash
# The newcomer's demo, as a newcomer meets it: scripts/demo.sh starts the demo service and the
# client on a private X display; xdotool signs in with the printed demo account; the remote
# desktop's colour must fill the session window. The demo desktop then opens a web page and
# exports a document, which is saved through the save dialog. Closing the session window must end
# the demo with nothing it started left running. Two files dragged from another X client onto the
# session window must arrive at the demo's data server, and the demo must say so on its terminal.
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

cat >"$T/user.sh" <<'EOF'
#!/usr/bin/env bash
# Inside with-xvfb.sh + with-keyring.sh: $DISPLAY and $HOME are the test's own.
set -euo pipefail
T=$1 SRC=$2 OUT=$3 WM_CLOSE=$4 SCALE=$5
[ "$SCALE" = 1 ] || export QT_SCALE_FACTOR=$SCALE
SUFFIX=$([ "$SCALE" = 1 ] || echo "_${SCALE}00")
fail() { echo "FAIL: $*" >&2; exit 1; }
wait_for() { # wait_for SECONDS COMMAND...
    local n=$(($1 * 10))
    shift
    while [ $n -gt 0 ]; do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
        n=$((n - 1))
    done
    return 1
}
# click WID X Y: a click at the window's logical coordinates (xdotool counts screen pixels).
click() { xdotool mousemove --window "$1" $(($2 * SCALE)) $(($3 * SCALE)) click 1; }
# mean_distance PNG GEOMETRY RRGGBB: sum of the channel differences between the region's mean
# colour and the given colour.
mean_distance() {
    local r g b er=$((16#${3:0:2})) eg=$((16#${3:2:2})) eb=$((16#${3:4:2}))
    read -r r g b < <(convert "$1" -crop "$2" +repage -resize '1x1!' \
        -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:)
    echo $(((r > er ? r - er : er - r) + (g > eg ? g - eg : eg - g) + (b > eb ? b - eb : eb - b)))
}
# difference A B GEOMETRY: the mean difference of the region in two pictures, 0..255.
difference() {
    convert "$1" "$2" -crop "$3" +repage -compose difference -composite -colorspace gray \
        -format '%[fx:int(255*mean+0.5)]' info: 2>/dev/null | head -n1
}

# The default browser: a script that notes the address it was asked to open (Qt uses xdg-open
# where installed, else $BROWSER).
cat >"$T/browser.sh" <<EOB
#!/bin/sh
printf '%s\n' "\$1" >>"$T/opened-urls"
EOB
chmod +x "$T/browser.sh"
export BROWSER=$T/browser.sh
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
printf '[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\n' "$T/browser.sh" \
    >"$XDG_DATA_HOME/applications/test-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\n' \
    | tee "$XDG_CONFIG_HOME/mimeapps.list" >"$XDG_DATA_HOME/applications/mimeapps.list"

# ---- at the end: close the session window as a user does; the demo ends with the client
close_and_check() {
    "$WM_CLOSE" "$SWID"
    for _ in $(seq 1 200); do kill -0 "$DEMO" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$DEMO" 2>/dev/null && fail "the demo did not end when the client's window closed"
    wait "$DEMO" || true

    # Nothing it started is left: no process, no listener, no files, no trust entry.
    alive() { local s; s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1; s=${s##*) }; [ "${s%% *}" != Z ]; }
    left=
    for _ in $(seq 1 50); do
        left=
        for p in $(sort -u "$T/started.pids"); do alive "$p" && left="$left $p"; done
        [ -z "$left" ] && break
        sleep 0.1
    done
    [ -z "$left" ] || fail "still running after the demo ended:$(for p in $left; do printf '\n  %s %s' "$p" "$(tr '\0' ' ' </proc/$p/cmdline)"; done)"
    if ss -Htuan | grep -F "$demo_host:" | grep -qv TIME-WAIT; then fail "a port on $demo_host is still open: $(ss -Htuan | grep -F "$demo_host:")"; fi
    [ ! -e "$demo_dir" ] || fail "the demo's folder $demo_dir is still there"
    if grep -qF "$demo_host:" "$XDG_CONFIG_HOME/Tarnwick/Quillmere Desktop/rdp-trusted-hosts" 2>/dev/null; then
        fail "the demo desktop is still in the trusted list"
    fi
    if grep -qaF -f "$T/secrets" "$T/demo.out"; then fail "a secret of the demo service appeared on the terminal"; fi
    echo ok >"$T/user.ok"
}

# ---- the newcomer's command, without a terminal
export QM_DEMO_INFO=$T/demo.info
bash "$SRC/scripts/demo.sh" /nonexistent </dev/null >"$T/demo.out" 2>&1 &
DEMO=$!
up() { test -s "$QM_DEMO_INFO" || ! kill -0 "$DEMO"; }
wait_for 60 up
test -s "$QM_DEMO_INFO" || fail "the demo did not come up"
# shellcheck disable=SC1090
. "$QM_DEMO_INFO"
# Everything the demo started, taken while it runs: its own processes and all their descendants.
descendants() {
    ps -e -o pid=,ppid= | awk -v root="$1" '{ kids[$2] = kids[$2] " " $1 }
        END { n = split(kids[root], q, " "); i = 1
              while (i <= n) { p = q[i++]; print p; m = split(kids[p], c, " "); for (j = 1; j <= m; j++) q[++n] = c[j] } }'
}
snapshot() { { echo "$DEMO"; descendants "$DEMO"; for p in $demo_pids; do echo "$p"; descendants "$p"; done; } >>"$T/started.pids"; }
snapshot
grep -aF 'DEMO\demo' "$T/demo.out" >/dev/null || fail "the demo did not print the demo account"
grep -aF 'Password:   demo' "$T/demo.out" >/dev/null || fail "the demo did not print the demo password"
grep -E '^(rdp_password|data_server_secure_key|sso_login_marker|desktop_config_token)=' "$demo_dir/deployment.conf" |
    sed 's/^[^=]*=//' >"$T/secrets"

# ---- sign in as the printed account says
WID=$(timeout 30 xdotool search --sync --onlyvisible --name '^Login$' | head -n1) || fail "no sign-in window"
xdotool windowfocus --sync "$WID"
click "$WID" 290 164
xdotool type --delay 12 -- 'DEMO\demo'
click "$WID" 290 196
xdotool type --delay 12 -- 'demo'
xdotool key Return
SWID=$(timeout 30 xdotool search --sync --onlyvisible --name '^Quillmere Desktop$' | head -n1) ||
    fail "no session window"
snapshot

# The cover lifts after five seconds; then the demo desktop's colour shows around its card.
seen=
for _ in $(seq 1 40); do
    if import -window "$SWID" "$T/session.png" 2>/dev/null; then
        d=$(mean_distance "$T/session.png" 160x80+40+40 "$demo_bg")
        if [ "$d" -le 30 ]; then seen=1; break; fi
    fi
    sleep 0.5
done
cp "$T/session.png" "$OUT/demo_session$SUFFIX.png" 2>/dev/null || true
[ -n "$seen" ] || fail "the demo desktop's colour #$demo_bg did not fill the session window (distance $d)"
snapshot

# Pixel for pixel: the session window's top left against the remote screen itself, over the
# greeting's lettering (a stretched or shrunk picture differs all along its edges).
DISPLAY=$demo_rdp_display import -window root "$T/remote.png" 2>/dev/null || fail "cannot photograph the remote screen"
cp "$T/remote.png" "$OUT/demo_remote$SUFFIX.png" 2>/dev/null || true
W=${demo_size%x*} H=${demo_size#*x}
cw=620 ch=330 cx=$(((W - cw) / 2)) cy=$(((H - ch) / 4)) # as scripts/demo-rdp-server.sh draws it
card="${cw}x${ch}+${cx}+${cy}"
diff=255
for _ in $(seq 1 20); do
    import -window "$SWID" "$T/session.png" 2>/dev/null && diff=$(difference "$T/session.png" "$T/remote.png" "$card")
    [ "${diff:-255}" -le 6 ] && break
    sleep 0.3
done
[ "${diff:-255}" -le 6 ] || fail "the remote desktop is not shown pixel for pixel (mean difference $diff over the card $card)"
[ "$SCALE" = 1 ] || { close_and_check; exit 0; }

# ---- the desktop opens a web page
echo "u https://demo.example/quillmere" >"$demo_control"
wait_for 15 grep -qxF https://demo.example/quillmere "$T/opened-urls" || fail "OPENURL did not reach the browser"

# ---- the desktop exports a document; it is saved through the save dialog
mkdir -p "$T/saved"
echo x >"$demo_control"
DWID=
for _ in $(seq 1 100); do
    for w in $(xdotool search --onlyvisible --name . 2>/dev/null); do
        case "$(xdotool getwindowname "$w" 2>/dev/null)" in "Quillmere Desktop" | Login | "") ;; *) DWID=$w ;; esac
    done
    [ -n "$DWID" ] && break
    sleep 0.1
done
[ -n "$DWID" ] || fail "XPORT opened no save dialog"
xdotool windowfocus --sync "$DWID"
xdotool key ctrl+a
xdotool type --delay 8 -- "$T/saved/Quillmere-demo-report.txt"
import -window "$DWID" "$OUT/demo_save_dialog.png" 2>/dev/null || true
xdotool key Return
wait_for 10 test -s "$T/saved/Quillmere-demo-report.txt" || fail "the exported document was not saved where chosen"
[ ! -e "$HOME/.cache/Quillmere/Quillmere-demo-report.txt" ] || fail "the exported document stayed in the exchange folder"
snapshot

# ---- files dragged from another program onto the remote desktop reach the desktop
if [ -n "${QM_DRAG_SOURCE:-}" ]; then
    mkdir -p "$T/drag"
    head -c 300000 /dev/urandom >"$T/drag/Quillmere drop one.bin"
    printf 'A second dropped document.\n' >"$T/drag/drop-two.txt"
    "$QM_DRAG_SOURCE" "$T/drag/Quillmere drop one.bin" "$T/drag/drop-two.txt" >"$T/drag.out" 2>&1 &
    DRAG=$!
    wait_for 10 grep -q '^ready' "$T/drag.out" || fail "the drag source did not start"
    GWID=$(timeout 10 xdotool search --sync --onlyvisible --name '^Drag source$' | head -n1) || fail "no drag source window"
    eval "$(xdotool getwindowgeometry --shell "$GWID" | sed 's/^/G_/')"
    eval "$(xdotool getwindowgeometry --shell "$SWID" | sed 's/^/S_/')"
    # Press on the source, move over the session window's middle in steps, release there.
    sx=$((G_X + G_WIDTH / 2)) sy=$((G_Y + G_HEIGHT / 2))
    tx=$((S_X + S_WIDTH / 2)) ty=$((S_Y + S_HEIGHT * 2 / 3))
    xdotool mousemove "$sx" "$sy"
    sleep 0.2
    xdotool mousedown 1
    sleep 0.3
    for i in $(seq 1 12); do
        xdotool mousemove $((sx + (tx - sx) * i / 12)) $((sy + (ty - sy) * i / 12))
        sleep 0.08
    done
    sleep 0.5
    xdotool mousemove $((tx + 3)) $((ty + 3))
    sleep 0.3
    xdotool mouseup 1
    wait_for 10 grep -q '^ended' "$T/drag.out" || fail "the drag did not end"
    import -window "$SWID" "$OUT/demo_upload_progress.png" 2>/dev/null || true
    grep -qx 'ended copy' "$T/drag.out" || fail "the drop was not taken as a copy: $(cat "$T/drag.out")"
    wait "$DRAG" 2>/dev/null || true
    for f in "Quillmere drop one.bin" drop-two.txt; do
        wait_for 20 cmp -s "$T/drag/$f" "$demo_dir/uploads/$f" || fail "the dropped $f did not arrive at the data server byte for byte; the data server saw: $(tail -n 5 "$demo_dir/dataserver.log"; ls -l "$demo_dir/uploads")"
        wait_for 5 grep -qF "demo: the desktop received \"$f\"" "$T/demo.out" || fail "the demo did not report $f on the terminal"
    done
    # In the drop's order.
    grep -aF 'demo: the desktop received' "$T/demo.out" | sed -n 's/.*received "\([^"]*\)".*/\1/p' >"$T/arrived"
    printf '%s\n' "Quillmere drop one.bin" drop-two.txt | cmp -s - "$T/arrived" || fail "the documents arrived out of order: $(cat "$T/arrived")"
fi

close_and_check
EOF
chmod +x "$T/user.sh"

"$SRC/tests/support/with-xvfb.sh" "$SRC/tests/support/with-keyring.sh" "$T/user.sh" "$T" "$SRC" "$OUT" "$WM_CLOSE" "$SCALE" ||
    exit 1
[ -f "$T/user.ok" ] || { echo "FAIL: the user's side did not finish" >&2; exit 1; }
echo "demo sign-in: ok"
