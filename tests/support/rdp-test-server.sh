#!/usr/bin/env bash
# rdp-test-server.sh — a throwaway RDP server on a loopback address, for the tests and benchmarks.
#
#   rdp-test-server.sh [start] [--backend shadow|xrdp] [--bind 127.x.y.z] [--port N] [--user NAME]
#                      [--password PW] [--size WxH] [--timeout S] [--lifetime S]
#   rdp-test-server.sh stop PID
#
# start returns once the server accepts connections, printing shell assignments (safe for eval):
#   port pid host backend security user password bg dir display
# The server goes on in the background, in the caller's process group, until `stop PID` (or a
# SIGTERM to PID), or until its lifetime ends (default one hour); then everything it started is
# gone, its folder and throwaway account with it.
#
# shadow (default): FreeRDP's shadow server sharing a private Xvfb screen of one colour (bg),
#   network level authentication (NLA) against a SAM file holding the one account (the user name
#   is matched exactly, letter case included). This is the demo's server (scripts/demo-rdp-server.sh
#   with --plain). Needs no root. `display` names the shared screen.
# xrdp: xrdp and xrdp-sesman with a private configuration (TLS, no NLA), logging a throwaway Linux
#   account into an Xorg session (xorgxrdp) whose root window has the colour bg. Needs root; one
#   at a time on a machine, since xrdp finds sesman at the port of /etc/xrdp/sesman.ini.
#
# Exit status of start: 0 ready, 1 did not start (the logs' tails on stderr), 2 usage, 3 missing
# programs (scripts/install-deps.sh --tests installs them).
set -uo pipefail

SELF=$(readlink -f "$0")
SRC=$(cd "$(dirname "$SELF")/../.." && pwd)
PROG=rdp-test-server
BG=4682b4
MARKER="quillmere rdp test account"

die() { echo "$PROG: $*" >&2; exit 2; }
alive() {  # running and not a zombie
    local s
    s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    s=${s##*) }
    [ "${s%% *}" != Z ]
}
port_open() { timeout 1 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; }

# Waits up to TENTHS tenths of a second until none of the given processes is alive; 1 when
# some still are.
gone_within() {
    local n=$1 p left
    shift
    for _ in $(seq 1 "$n"); do
        left=0
        for p in "$@"; do alive "$p" && left=1; done
        [ $left = 0 ] && return 0
        sleep 0.1
    done
    return 1
}

# Ends the given processes: SIGTERM, up to 5 s, then SIGKILL.
end_all() {
    [ $# -gt 0 ] || return 0
    kill -TERM "$@" 2>/dev/null
    gone_within 50 "$@" && return 0
    kill -KILL "$@" 2>/dev/null
    gone_within 20 "$@" || true
}

# All descendants of the given processes (not the processes themselves).
children() {
    ps -e -o pid=,ppid= | awk -v roots="$*" '
        { kids[$2] = kids[$2] " " $1 }
        END { n = split(roots, q, " "); i = 1
              while (i <= n) { p = q[i++]; m = split(kids[p], c, " ")
                               for (j = 1; j <= m; j++) { q[++n] = c[j]; print c[j] } } }'
}

# ------------------------------------------------------------------------ the throwaway account
make_account() {  # make_account NAME PASSWORD-FILE: a Linux account of ours (or our leftover)
    local name=$1
    if id "$name" >/dev/null 2>&1; then
        [ "$(getent passwd "$name" | cut -d: -f5)" = "$MARKER" ] ||
            { echo "$PROG: account '$name' exists and is not a test account; pick another --user" >&2; return 1; }
    else
        useradd -m -s /bin/sh -c "$MARKER" "$name" || return 1
    fi
    printf '%s:%s\n' "$name" "$(cat "$2")" | chpasswd
}
drop_account() {  # ends the account's processes and removes it (only an account of ours)
    local name=$1 pids home
    id "$name" >/dev/null 2>&1 || return 0
    [ "$(getent passwd "$name" | cut -d: -f5)" = "$MARKER" ] || return 0
    pids=$(ps -u "$name" -o pid= 2>/dev/null | tr -s ' \n' ' ')
    # shellcheck disable=SC2086
    [ -n "${pids// /}" ] && end_all $pids
    home=$(getent passwd "$name" | cut -d: -f6)
    if [ -n "$home" ] && grep -q " $home/thinclient_drives " /proc/mounts 2>/dev/null; then
        fusermount -u -z "$home/thinclient_drives" 2>/dev/null || umount -l "$home/thinclient_drives" 2>/dev/null
    fi
    for _ in 1 2 3 4 5; do userdel -r "$name" >/dev/null 2>&1 && return 0; sleep 0.3; done
}

# ------------------------------------------------------------------------ xrdp
sesman_port() {
    local p
    p=$(sed -n 's/^[[:space:]]*ListenPort[[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/p' /etc/xrdp/sesman.ini 2>/dev/null | head -n1)
    echo "${p:-3350}"
}
sesman_up() { port_open 127.0.0.1 "$1" || port_open ::1 "$1"; }

write_xrdp_config() {  # into $DIR: certificate, xrdp.ini, sesman.ini, the session's start script
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$DIR/key.pem" -out "$DIR/cert.pem" -days 2 \
        -subj "/CN=$BIND" >/dev/null 2>&1 || return 1
    chmod 600 "$DIR/key.pem"
    cat >"$DIR/startwm.sh" <<EOF
#!/bin/sh
xsetroot -solid "#$BG"
exec sleep $LIFETIME
EOF
    chmod 755 "$DIR/startwm.sh"
    cat >"$DIR/xrdp.ini" <<EOF
[Globals]
ini_version=1
fork=true
port=tcp://$BIND:$PORT
use_vsock=false
tcp_nodelay=true
tcp_keepalive=true
security_layer=negotiate
crypt_level=high
certificate=$DIR/cert.pem
key_file=$DIR/key.pem
ssl_protocols=TLSv1.2, TLSv1.3
autorun=Xorg
allow_channels=true
allow_multimon=true
bitmap_cache=true
bitmap_compression=true
bulk_compression=true
max_bpp=32
new_cursors=true
use_fastpath=both

[Logging]
LogFile=$DIR/xrdp.log
LogLevel=INFO
EnableSyslog=false

[Channels]
rdpdr=true
rdpsnd=true
drdynvc=true
cliprdr=true
rail=true
xrdpvr=true
tcutils=true

[Xorg]
name=Xorg
lib=libxup.so
username=ask
password=ask
ip=127.0.0.1
port=-1
code=20
EOF
    cat >"$DIR/sesman.ini" <<EOF
[Globals]
ListenAddress=127.0.0.1
ListenPort=$SESMAN_PORT
EnableUserWindowManager=false
UserWindowManager=startwm.sh
DefaultWindowManager=$DIR/startwm.sh
ReconnectScript=/etc/xrdp/reconnectwm.sh

[Security]
AllowRootLogin=false
MaxLoginRetry=4
TerminalServerUsers=tsusers
TerminalServerAdmins=tsadmins
AlwaysGroupCheck=false

[Sessions]
X11DisplayOffset=60
MaxSessions=20
KillDisconnected=false
DisconnectedTimeLimit=0
IdleTimeLimit=0
Policy=Default

[Logging]
LogFile=$DIR/sesman.log
LogLevel=INFO
EnableSyslog=false

[Xorg]
param=/usr/lib/xorg/Xorg
param=-config
param=xrdp/xorg.conf
param=-noreset
param=-nolisten
param=tcp
param=-logfile
param=.xorgxrdp.%s.log

[Chansrv]
FuseMountName=thinclient_drives
FileUmask=077

[SessionVariables]
EOF
}

# ------------------------------------------------------------------------ the supervisor
# Runs in the background with the options in $DIR/env; writes $DIR/info once ready, then stays
# until SIGTERM, the lifetime's end or the server's end, and cleans up.
STARTED=()
serve_cleanup() {
    trap '' TERM INT HUP
    local i rev=() deeper
    # What the servers started first (xrdp's connection process, the session), so that a client
    # is logged off as when the session ends, rather than cut off; then the servers themselves.
    deeper=$(children "${STARTED[@]}")
    # shellcheck disable=SC2086
    end_all $deeper
    for ((i = ${#STARTED[@]} - 1; i >= 0; i--)); do rev+=("${STARTED[i]}"); done
    end_all "${rev[@]}"
    [ -f "$DIR/account" ] && drop_account "$(cat "$DIR/account")"
    # Never ready: the start command shows the logs, then removes the folder.
    [ -f "$DIR/info" ] && rm -rf -- "$DIR"
}
started() { STARTED+=("$1"); echo "$1" >>"$DIR/pids"; }
serve() {
    # shellcheck disable=SC1091
    . "$DIR/env"
    trap 'serve_cleanup; exit 0' TERM INT HUP
    local display="" t0 line
    if [ "$BACKEND" = shadow ]; then
        mkdir -p "$DIR/srv"
        bash "$SRC/scripts/demo-rdp-server.sh" --dir "$DIR/srv" --bind "$BIND" --port "$PORT" \
            --user "$USER_NAME" --password-file "$DIR/password" --size "$SIZE" --bg "$BG" --plain \
            --parent $$ --lifetime "$LIFETIME" </dev/null >"$DIR/srv.out" 2>"$DIR/srv.err" &
        started $!
        t0=$SECONDS
        while [ $((SECONDS - t0)) -lt "$TIMEOUT" ] && alive "${STARTED[0]}"; do
            line=$(grep -m1 '^ready ' "$DIR/srv.out" 2>/dev/null) && break
            sleep 0.1
        done
        [[ "${line:-}" =~ display=(:[0-9]+) ]] || { serve_cleanup; exit 1; }
        display=${BASH_REMATCH[1]}
        ln -s srv/server.log "$DIR/server.log"
    else
        SESMAN_PORT=$(sesman_port)
        if sesman_up "$SESMAN_PORT"; then
            echo "sesman's port $SESMAN_PORT is taken: another xrdp-sesman runs" >"$DIR/srv.err"
            serve_cleanup
            exit 1
        fi
        mkdir -p /run/xrdp/sockdir && chmod 3777 /run/xrdp/sockdir
        echo "$USER_NAME" >"$DIR/account"
        { make_account "$USER_NAME" "$DIR/password" && write_xrdp_config; } 2>>"$DIR/srv.err" ||
            { serve_cleanup; exit 1; }
        xrdp-sesman --nodaemon --config "$DIR/sesman.ini" </dev/null >"$DIR/sesman.out" 2>&1 &
        started $!
        xrdp --nodaemon --config "$DIR/xrdp.ini" </dev/null >"$DIR/server.log" 2>&1 &
        started $!
        t0=$SECONDS
        local ok=0
        while [ $((SECONDS - t0)) -lt "$TIMEOUT" ] && alive "${STARTED[0]}" && alive "${STARTED[1]}"; do
            port_open "$BIND" "$PORT" && sesman_up "$SESMAN_PORT" && { ok=1; break; }
            sleep 0.1
        done
        if [ $ok = 0 ]; then
            tail -n 15 "$DIR/server.log" "$DIR/sesman.out" >>"$DIR/srv.err" 2>/dev/null
            serve_cleanup
            exit 1
        fi
    fi
    {
        printf 'port=%q\npid=%q\nhost=%q\nbackend=%q\n' "$PORT" "$$" "$BIND" "$BACKEND"
        printf 'security=%q\nuser=%q\npassword=%q\n' "$SECURITY" "$USER_NAME" "$(cat "$DIR/password")"
        printf 'bg=%q\ndir=%q\n' "$BG" "$DIR"
        if [ -n "$display" ]; then printf 'display=%q\n' "$display"; fi
    } >"$DIR/info.tmp" && mv "$DIR/info.tmp" "$DIR/info"
    t0=$SECONDS
    while [ $((SECONDS - t0)) -lt "$LIFETIME" ]; do
        for p in "${STARTED[@]}"; do alive "$p" || break 2; done
        sleep 1 &
        wait $!
    done
    serve_cleanup
    exit 0
}

# ------------------------------------------------------------------------ start and stop
start() {
    BACKEND=shadow PORT="" BIND=127.0.0.1 USER_NAME=rdptest PASSWORD="" SIZE=1024x768 TIMEOUT=20 LIFETIME=3600
    while [ $# -gt 0 ]; do
        case "$1" in
            --backend | --bind | --port | --user | --password | --size | --timeout | --lifetime)
                [ $# -ge 2 ] || die "$1 needs a value"
                case "$1" in
                    --backend) BACKEND=$2 ;; --bind) BIND=$2 ;; --port) PORT=$2 ;; --user) USER_NAME=$2 ;;
                    --password) PASSWORD=$2 ;; --size) SIZE=$2 ;; --timeout) TIMEOUT=$2 ;; --lifetime) LIFETIME=$2 ;;
                esac
                shift 2
                ;;
            -h | --help) sed -n '2,/^set -uo/p' "$SELF" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
            *) die "unknown option '$1'" ;;
        esac
    done
    case "$BACKEND" in shadow) SECURITY=nla ;; xrdp) SECURITY=tls ;; *) die "--backend is shadow or xrdp" ;; esac
    # Loopback only; any IPv4 address only inside a network namespace of the caller's own (not the
    # one of process 1), where no address is the machine's.
    if ! [[ "$BIND" =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]]; then
        [[ "$BIND" =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] &&
            [ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net 2>/dev/null)" ] ||
            die "--bind takes a loopback address 127.x.y.z (another address only in a private network namespace)"
    fi
    [ -z "$PORT" ] || [[ "$PORT" =~ ^[0-9]{1,5}$ && "$PORT" -ge 1 && "$PORT" -le 65535 ]] || die "bad --port"
    [[ "$SIZE" =~ ^[0-9]+x[0-9]+$ ]] || die "bad --size (WxH)"
    [[ "$TIMEOUT" =~ ^[0-9]+$ && "$LIFETIME" =~ ^[0-9]+$ ]] || die "bad --timeout or --lifetime"
    if [ "$BACKEND" = shadow ]; then
        [[ "$USER_NAME" =~ ^[A-Za-z_][A-Za-z0-9_-]{0,30}$ ]] || die "bad --user (letters, digits, _ and -)"
    else
        [[ "$USER_NAME" =~ ^[a-z_][a-z0-9_-]{0,30}$ ]] || die "bad --user (lower-case letters, digits, _ and -)"
        [ "$(id -u)" = 0 ] || die "the xrdp backend needs root (it makes a throwaway account)"
    fi
    local missing=() tool
    if [ "$BACKEND" = shadow ]; then
        for tool in Xvfb freerdp-shadow-cli winpr-hash xsetroot openssl iconv; do command -v $tool >/dev/null || missing+=("$tool"); done
    else
        for tool in xrdp xrdp-sesman openssl useradd chpasswd userdel /usr/lib/xorg/Xorg \
            /usr/lib/xorg/modules/drivers/xrdpdev_drv.so; do
            command -v $tool >/dev/null || [ -e "$tool" ] || missing+=("$tool")
        done
    fi
    [ ${#missing[@]} = 0 ] ||
        { echo "$PROG: missing ${missing[*]} (install with: bash scripts/install-deps.sh --tests)" >&2; exit 3; }
    [ -n "$PASSWORD" ] || PASSWORD=$(tr -dc 'A-Za-z0-9' </dev/urandom | head -c 16)

    local try auto=0 sup
    [ -z "$PORT" ] && auto=1
    for try in 1 2 3; do
        if [ $auto = 1 ]; then
            for _ in $(seq 1 50); do
                PORT=$((20000 + (RANDOM * 32768 + RANDOM) % 25000))
                port_open "$BIND" "$PORT" || break
            done
        elif port_open "$BIND" "$PORT"; then
            echo "$PROG: $BIND:$PORT is already taken" >&2
            exit 1
        fi
        DIR=$(mktemp -d /tmp/qm-rdp-test.XXXXXX) || exit 1
        chmod 711 "$DIR"  # the xrdp session's account runs the start script in it
        (umask 077 && printf '%s' "$PASSWORD" >"$DIR/password")
        declare -p BACKEND SECURITY PORT BIND USER_NAME SIZE TIMEOUT LIFETIME | sed 's/^declare -- /declare -g /' >"$DIR/env"
        chmod 600 "$DIR/env"
        # Detached from our output (so that "$(...)" returns), not from our process group.
        bash "$SELF" __serve "$DIR" </dev/null >"$DIR/supervisor.log" 2>&1 &
        sup=$!
        for _ in $(seq 1 $(((TIMEOUT + 15) * 10))); do
            [ -f "$DIR/info" ] && { cat "$DIR/info"; exit 0; }
            alive "$sup" || break
            sleep 0.1
        done
        [ -f "$DIR/info" ] && { cat "$DIR/info"; exit 0; }
        alive "$sup" && { kill -TERM "$sup"; for _ in $(seq 1 100); do alive "$sup" || break; sleep 0.1; done; }
        {
            echo "$PROG: the $BACKEND server did not start on $BIND:$PORT (try $try)"
            tail -n 15 "$DIR/srv.err" "$DIR/srv/server.log" "$DIR/server.log" "$DIR/supervisor.log" 2>/dev/null
        } >&2
        rm -rf -- "$DIR"
        [ $auto = 1 ] || exit 1
    done
    exit 1
}

stop() {
    local pid=${1:-} dir
    [[ "$pid" =~ ^[0-9]+$ ]] || die "stop needs the pid that start printed"
    alive "$pid" || { echo "$PROG: $pid is not running" >&2; return 1; }
    # Only ever our own supervisor.
    mapfile -d '' -t args <"/proc/$pid/cmdline"
    [ "${args[2]:-}" = __serve ] && [ "${args[1]:-}" = "$SELF" ] ||
        { echo "$PROG: $pid is not a $PROG server; left alone" >&2; return 1; }
    dir=${args[3]:-}
    kill -TERM "$pid"
    for _ in $(seq 1 300); do alive "$pid" || break; sleep 0.1; done
    if alive "$pid"; then  # stuck: clean up in its place
        kill -KILL "$pid"
        # shellcheck disable=SC2046
        [ -f "$dir/pids" ] && end_all $(cat "$dir/pids")
        [ -f "$dir/account" ] && drop_account "$(cat "$dir/account")"
        [[ "$dir" == /tmp/qm-rdp-test.* ]] && rm -rf -- "$dir"
    fi
    echo "stopped pid=$pid"
}

case "${1:-}" in
    __serve) DIR=$2; serve ;;
    stop) shift; stop "$@" ;;
    start) shift; start "$@" ;;
    *) start "$@" ;;
esac
