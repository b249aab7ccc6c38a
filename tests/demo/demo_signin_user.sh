#!/usr/bin/env bash
# The user's side of demo_signin.sh; runs inside with-xvfb.sh + with-keyring.sh, so $DISPLAY and
# $HOME are the test's own.
#
#   demo_signin_user.sh T SRC OUT WM_CLOSE SCALE [README_RUN]
set -euo pipefail
T=$1 SRC=$2 OUT=$3 WM_CLOSE=$4 SCALE=$5 README_RUN=${6:-0}
. "$SRC/tests/support/harness.sh"
export QM_SCALE=$SCALE # click counts in logical pixels
[ "$SCALE" = 1 ] || export QT_SCALE_FACTOR=$SCALE
SUFFIX=$([ "$SCALE" = 1 ] || echo "_${SCALE}00")
# difference A B GEOMETRY: the mean difference of the region in two pictures, 0..255.
difference() {
    convert "$1" "$2" -crop "$3" +repage -compose difference -composite -colorspace gray \
        -format '%[fx:int(255*mean+0.5)]' info: 2>/dev/null | head -n1
}

# The default browser: a script that notes the address it was asked to open (Qt uses xdg-open
# where installed, else $BROWSER).
export QM_OPENED_URLS=$T/opened-urls
export BROWSER=$SRC/tests/demo/note_url.sh
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
printf '[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\n' "$BROWSER" \
    >"$XDG_DATA_HOME/applications/test-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\n' \
    | tee "$XDG_CONFIG_HOME/mimeapps.list" >"$XDG_DATA_HOME/applications/mimeapps.list"

# ---- at the end: close the session window as a user does; the demo ends with the client
close_and_check() {
    "$WM_CLOSE" "$SWID"
    wait_for 20 eval '! kill -0 "$DEMO"' || fail "the demo did not end when the client's window closed"
    # The demo ends with the client's status; the client's output is on the demo's terminal.
    local status=0
    wait "$DEMO" || status=$?
    program_ended_cleanly "$status" "$T/demo.out"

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
    # Nor in a file the client wrote, also at its close.
    if grep -rlaF -f "$T/secrets" "$HOME" "${XDG_RUNTIME_DIR:-/nonexistent}" 2>/dev/null | grep -q .; then
        fail "a secret of the demo service appeared in a file the client wrote: $(grep -rlaF -f "$T/secrets" "$HOME" "${XDG_RUNTIME_DIR:-/nonexistent}" | head -n3)"
    fi
    echo ok >"$T/user.ok"
}

# ---- the newcomer's command, without a terminal
export QM_DEMO_INFO=$T/demo.info
if [ "$README_RUN" = 1 ]; then
    # The command under "Build and start the client:", as written, in a fresh copy of the checkout.
    CMD=$(awk '/^Build and start the client:/ { f = 1; next } f && /^    [^ ]/ { sub(/^    /, ""); print; exit }' "$SRC/README.md")
    [ -n "$CMD" ] || fail "README.md shows no run command"
    echo "README's run command: $CMD" >"$T/readme-command.log"
    mkdir "$T/fresh"
    if git -C "$SRC" rev-parse --git-dir >/dev/null 2>&1; then
        (cd "$SRC" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) | tar -xf - -C "$T/fresh"
    else
        tar -C "$SRC" --exclude='./build*' --exclude=./dist -cf - . | tar -xf - -C "$T/fresh"
    fi
    [ -f "$T/fresh/scripts/run.sh" ] || fail "the fresh copy of the checkout has no scripts/run.sh"
    (cd "$T/fresh" && exec env -u SUDO_USER CCACHE_BASEDIR="$T/fresh" CCACHE_NOHASHDIR=1 bash -c "$CMD") </dev/null >"$T/demo.out" 2>&1 &
    LIMIT=1500 # it builds first
else
    bash "$SRC/scripts/demo.sh" /nonexistent --allow-root </dev/null >"$T/demo.out" 2>&1 &
    LIMIT=60
fi
DEMO=$!
up() { test -s "$QM_DEMO_INFO" || ! kill -0 "$DEMO"; }
wait_for $LIMIT up
if [ "$README_RUN" = 1 ]; then
    grep -qF -- "--allow-root" "$T/demo.out" || fail "run.sh did not say that the client runs as root with --allow-root"
fi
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
type_account "$WID" 'DEMO\demo' demo
xdotool key Return
SWID=$(timeout 30 xdotool search --sync --onlyvisible --name '^Quillmere Desktop$' | head -n1) ||
    fail "no session window"
snapshot

# The cover lifts after five seconds; then the demo desktop's colour shows around its card.
seen=
shows_colour "$SWID" "$T/session.png" 160x80+40+40 "$demo_bg" && seen=1
cp "$T/session.png" "$OUT/demo_session$SUFFIX.png" 2>/dev/null || true
# shellcheck disable=SC2154 # distance: set by shows_colour
[ -n "$seen" ] || fail "the demo desktop's colour #$demo_bg did not fill the session window (distance $distance)"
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
# written in two pieces with a pause between them, as a slow terminal or a loaded machine hands
# a line over: the demo must take both pieces as one command
{ printf 'u https://demo.'; sleep 0.5; printf 'example/quillmere\n'; } >"$demo_control"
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
    grep -qx 'ended copy' "$T/drag.out" || fail "the drop was not taken as a copy: $(cat "$T/drag.out")"
    for f in "Quillmere drop one.bin" drop-two.txt; do
        wait_for 20 cmp -s "$T/drag/$f" "$demo_dir/uploads/$f" ||
            fail "the dropped $f did not arrive at the data server byte for byte; the data server saw: $(tail -n 5 "$demo_dir/dataserver.log"; ls -l "$demo_dir/uploads")"
        # The progress window stays for 1.5 s after the last answer: a picture of it.
        [ -e "$OUT/demo_upload_progress.png" ] || import -window "$SWID" "$OUT/demo_upload_progress.png" 2>/dev/null || true
        wait_for 5 grep -qF "demo: the desktop received \"$f\"" "$T/demo.out" || fail "the demo did not report $f on the terminal"
    done
    # In the drop's order.
    grep -aF 'demo: the desktop received' "$T/demo.out" | sed -n 's/.*received "\([^"]*\)".*/\1/p' >"$T/arrived"
    printf '%s\n' "Quillmere drop one.bin" drop-two.txt | cmp -s - "$T/arrived" || fail "the documents arrived out of order: $(cat "$T/arrived")"
    kill "$DRAG" 2>/dev/null || true
    wait "$DRAG" 2>/dev/null || true
fi

close_and_check
