# harness.sh — sourced by the shell tests (tests/e2e, tests/demo), scripts/demo.sh and the
# benchmarks (bench/*.sh): one definition of each helper they share.
#
#   . "$SRC/tests/support/harness.sh"
#
# fail MESSAGE              prints "FAIL: MESSAGE" (or $QM_FAIL_PREFIX MESSAGE) and exits 1
# wait_for SECONDS CMD...   polls CMD every 0.1 s until it succeeds; 1 when the time is up
# click WID X Y             a click at a window's logical coordinates; $QM_SCALE (default 1) is the
#                           program's scale factor, since xdotool counts screen pixels
# type_account WID USER PASSWORD
#                           types the user name and the password into the sign-in window's boxes
#                           (LoginPanel at 0,117; eUsername at 182,35 and ePassword at 182,67 in it)
# stop_processes PID...     asks each to end (TERM), waits up to $QM_STOP_GRACE tenths of a second
#                           (default 80), then kills what is left and reaps its own children
# median                    the median of the numbers on standard input (the mean of the middle
#                           two for an even count)
# spread                    "min..max" of the numbers on standard input
# start_service_side IP DIR SECURE_KEY USER_ID [DATASERVER ARGS...]
#                           the administration service (HTTPS 443, certificate from DIR/ca; its
#                           answers from DIR/admin-script.json when present), the
#                           data server (TCP 96) and the tether service (UDP 96, commands through
#                           the pipe held open on descriptor 9) on IP; programs from $ADMIN_PEER,
#                           $DATASERVER_PEER, $TETHER_PEER; logs in DIR; each process id goes
#                           through started_hook (default: appended to QM_STARTED)
# mean_distance PNG GEOMETRY RRGGBB
#                           sum of the channel differences between the region's mean colour and
#                           the given colour (ImageMagick's convert)
# shows_colour WID PNG GEOMETRY RRGGBB
#                           polls the window's picture (left in PNG) for up to 20 s until the
#                           region's mean colour is within 30 of the given one; the last distance
#                           in $distance; 1 when it never came
# scratch_after STATUS DIR LINES
#                           at a test's end: on a failure (STATUS not 0) prints the last LINES
#                           lines of each output and log file in DIR and keeps DIR for a look;
#                           else removes DIR
# program_ended_cleanly STATUS OUTPUT...
#                           fails unless STATUS is 0 and no output file holds a sanitizer report

fail() {
    echo "${QM_FAIL_PREFIX:-FAIL: }$*" >&2
    exit 1
}

wait_for() {
    local n=$(($1 * 10))
    shift
    while [ $n -gt 0 ]; do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
        n=$((n - 1))
    done
    return 1
}

click() {
    local s=${QM_SCALE:-1}
    xdotool mousemove --window "$1" $(($2 * s)) $(($3 * s)) click 1
}

type_account() {
    click "$1" 290 164
    xdotool type --delay 12 -- "$2"
    click "$1" 290 196
    xdotool type --delay 12 -- "$3"
}

stop_processes() {
    local p alive _
    [ $# -gt 0 ] || return 0
    for p in "$@"; do kill -TERM "$p" 2>/dev/null || true; done
    for _ in $(seq 1 "${QM_STOP_GRACE:-80}"); do
        alive=0
        for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
        [ $alive = 0 ] && break
        sleep 0.1
    done
    for p in "$@"; do kill -KILL "$p" 2>/dev/null || true; done
    for p in "$@"; do wait "$p" 2>/dev/null || true; done
}

median() {
    sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) exit 1; print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

spread() {
    sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { if (NR == 0) exit 1; print lo ".." hi }'
}

mean_distance() {
    local r g b er=$((16#${3:0:2})) eg=$((16#${3:2:2})) eb=$((16#${3:4:2}))
    read -r r g b < <(convert "$1" -crop "$2" +repage -resize '1x1!' \
        -format '%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]' info:)
    echo $(((r > er ? r - er : er - r) + (g > eg ? g - eg : eg - g) + (b > eb ? b - eb : eb - b)))
}

shows_colour() {
    local _
    distance=
    for _ in $(seq 1 40); do
        if import -window "$1" "$2" 2>/dev/null; then
            distance=$(mean_distance "$2" "$3" "$4")
            [ "$distance" -le 30 ] && return 0
        fi
        sleep 0.5
    done
    return 1
}

scratch_after() {
    local f
    if [ "$1" -ne 0 ]; then
        echo "--- failed; files in $2" >&2
        for f in "$2"/*.out "$2"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n "$3" "$f" >&2; }; done
    else
        rm -rf "$2"
    fi
    return 0
}

QM_STARTED=()
started_hook() { QM_STARTED+=("$1"); }

start_service_side() {
    local ip=$1 dir=$2 key=$3 user=$4
    shift 4
    # A script already in DIR (answers for more pages) is kept.
    [ -e "$dir/admin-script.json" ] ||
        printf '{"/CloudLogin.php": {"status": 200, "body": "\\"%s\\"\\r\\n"}}\n' "$ip" >"$dir/admin-script.json"
    "$ADMIN_PEER" --bind "$ip" --port 443 --cert "$dir/ca/server.pem" --key "$dir/ca/server.key" \
        --log "$dir/admin-requests.log" --script "$dir/admin-script.json" </dev/null >"$dir/admin.log" 2>&1 &
    started_hook $!
    wait_for 10 grep -q ready "$dir/admin.log" || { tail -n 15 "$dir/admin.log" >&2; fail "the administration service did not start"; }

    # The key goes in a file of the run's own, not on the command line, where `ps` shows it.
    (umask 077 && printf '%s\n' "$key" >"$dir/dataserver.key")
    "$DATASERVER_PEER" --listen "$ip:96" --secure-key-file "$dir/dataserver.key" --user-id "$user" "$@" \
        </dev/null >"$dir/dataserver.log" 2>&1 &
    started_hook $!
    wait_for 10 grep -q '^listening' "$dir/dataserver.log" || { tail -n 15 "$dir/dataserver.log" >&2; fail "the data server did not start"; }

    # The tether service reads "push TEXT" lines on its standard input: a pipe held open here.
    mkfifo "$dir/tether.in"
    exec 9<>"$dir/tether.in"
    "$TETHER_PEER" --listen "$ip:96" <"$dir/tether.in" >"$dir/tether.log" 2>&1 &
    started_hook $!
    wait_for 10 grep -q '^listening' "$dir/tether.log" || { tail -n 15 "$dir/tether.log" >&2; fail "the tether service did not start"; }
}

program_ended_cleanly() {
    local status=$1
    shift
    if grep -naE 'Sanitizer|runtime error' "$@" >&2; then
        fail "the program's output holds a sanitizer report (above)"
    fi
    [ "$status" = 0 ] || fail "the program ended with status $status"
}
