#!/usr/bin/env bash
# Runs the README's test command the way a newcomer would: in a minimal clean Debian 12 root made
# from this machine's configured package source, on a lone clone of this repository's committed
# state, with none of the project's packages installed beforehand:
#
#   sudo bash scripts/clean-root-check.sh [--keep]
#
# The root is made with mmdebstrap (variant "apt": essential packages and apt) plus git, the one
# thing the README takes for granted. /etc/hosts and /etc/resolv.conf are written as an installed
# machine has them. The root runs in namespaces of its own (network, process ids, mounts, host
# name, IPC): its servers use the test ports without meeting this machine's, slirp4netns gives it
# the network to reach the package source, and it gets fresh /proc, /sys, /dev/pts, /dev/shm,
# /run and /tmp. No init system runs there; the test command's own install keeps the test servers
# from starting. Afterwards the check shows that none of them runs or is enabled.
#
# Takes as long as the test command on a cold machine (downloads, a full sanitizer build, the
# suite, the fuzz targets). The root (several GB) lies under $QM_CLEAN_ROOT_DIR (default /var/tmp)
# and is removed at the end unless --keep is given. Exits with the test command's status.
set -euo pipefail
cd "$(dirname "$0")/.."
REPO=$PWD

if [ "${1:-}" = --inside ]; then
    # Pid 1 of the root's namespaces: mounts what a running machine has, then runs the newcomer's
    # steps in the root. Everything left in these namespaces ends when this shell does.
    R=$2
    hostname quillmere-clean
    ip link set lo up
    for _ in $(seq 100); do ip -4 -o addr show tap0 2>/dev/null | grep -q inet && break; sleep 0.2; done
    ip -4 -o addr show tap0 | grep -q inet || { echo "clean-root-check: no network in the root" >&2; exit 1; }
    mount -t proc -o nosuid,nodev,noexec proc "$R/proc"
    mount -t sysfs -o nosuid,nodev,noexec sysfs "$R/sys"
    mount -t devtmpfs -o nosuid devtmpfs "$R/dev"
    mount -t devpts -o newinstance,nosuid,noexec,gid=5,mode=620,ptmxmode=666 devpts "$R/dev/pts"
    mount --bind "$R/dev/pts/ptmx" "$R/dev/ptmx"
    mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$R/dev/shm"
    mount -t tmpfs -o nosuid,nodev,mode=755 tmpfs "$R/run"
    mkdir -m 1777 "$R/run/lock"
    mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$R/tmp"
    in_root() {
        chroot "$R" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb LANG=C.UTF-8 \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -c "$1"
    }
    echo "== clean root: $(in_root 'dpkg-query -W | wc -l') packages, $(in_root 'ls /' | tr '\n' ' ')"
    echo "== git clone"
    in_root 'cd /root && git clone -q quillmere.bundle quillmere && git -C quillmere log --oneline -1'
    echo "== bash scripts/test.sh (in /root/quillmere, as root)"
    start=$(date +%s)
    status=0
    in_root 'cd /root/quillmere && nice -n 10 bash scripts/test.sh' >"$R/root/test.log" 2>&1 || status=$?
    echo "== test command ended with status $status after $(( ($(date +%s) - start) / 60 )) min"
    echo "== packages installed by it: $(grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' "$R/root/test.log" | tail -n1)"
    echo "== packages in the root now: $(in_root 'dpkg-query -W | wc -l')"
    echo "== install-deps:"; grep -E '^install-deps:' "$R/root/test.log" | sed 's/^/   /' || true
    echo "== tests:"
    grep -E 'tests passed|tests failed|Total Test time|^test: |^\s+[0-9]+ - |\(Skipped\)|(Failed|Timeout|SEGFAULT)' \
        "$R/root/test.log" | sed 's/^/   /' || true
    echo "== fuzz:"; grep -iE '^fuzz' "$R/root/test.log" | tail -n 20 | sed 's/^/   /' || true
    echo "== test servers in the root afterwards:"
    in_root 'for s in xrdp xrdp-sesman tinyproxy cups cups-browsed; do
                 units=$s.service; [ $s = cups ] && units="cups.service cups.socket cups.path"
                 [ -e /lib/systemd/system/$s.service ] || [ -e /etc/init.d/$s ] || { echo "   $s: not installed"; continue; }
                 enabled=$(for u in $units; do [ -e /lib/systemd/system/$u ] && echo "$u $(systemctl is-enabled $u 2>&1)"; done | paste -sd, -)
                 links=$(ls /etc/rc[2-5].d | grep -c "^S[0-9]*$s\$" || true)
                 running=$(pgrep -x "$([ $s = cups ] && echo cupsd || echo $s)" >/dev/null && echo RUNNING || echo "not running")
                 echo "   $s: $running; ${enabled:-no systemd unit}; start links in /etc/rc[2-5].d: $links"
             done
             echo "   service --status-all:"; service --status-all 2>&1 | sed "s/^/     /"
             echo "   processes in the root:"; ps -eo pid,user,args | cut -c1-120 | sed "s/^/     /"'
    exit $status
fi

KEEP=0
[ "${1:-}" = --keep ] && KEEP=1
[ "$(id -u)" = 0 ] || { echo "clean-root-check: needs root for the clean root: sudo bash scripts/clean-root-check.sh" >&2; exit 2; }
for p in mmdebstrap slirp4netns; do
    command -v "$p" >/dev/null || bash scripts/install-deps.sh --package
done

W=$(mktemp -d "${QM_CLEAN_ROOT_DIR:-/var/tmp}/qm-clean-root.XXXXXX")
R=$W/root
ns_pid=
net_pid=
finish() {
    [ -n "$net_pid" ] && kill "$net_pid" 2>/dev/null
    [ -n "$ns_pid" ] && kill -KILL "$ns_pid" 2>/dev/null && wait "$ns_pid" 2>/dev/null
    if [ $KEEP = 1 ]; then echo "== the root is kept in $R"; else rm -rf --one-file-system "$W"; fi
}
trap finish EXIT

bash scripts/bookworm-sources.sh >"$W/sources"
echo "== package source:"
grep -E '^(URIs|Suites|deb )' "$W/sources" | sed 's/^/   /'
start=$SECONDS
mmdebstrap --variant=apt --include=git --quiet bookworm "$R" "$W/sources"
printf '127.0.0.1\tlocalhost\n127.0.1.1\tquillmere-clean\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$R/etc/hosts"
echo quillmere-clean >"$R/etc/hostname"
echo 'nameserver 10.0.2.3' >"$R/etc/resolv.conf"  # slirp4netns's resolver
git -C "$REPO" bundle create -q "$R/root/quillmere.bundle" HEAD "$(git -C "$REPO" symbolic-ref -q HEAD || echo HEAD)"
echo "== clean root made in $((SECONDS - start)) s; the clone is of $(git -C "$REPO" log --oneline -1)"

unshare --net --pid --mount --uts --ipc --fork --kill-child -- bash "$REPO/scripts/clean-root-check.sh" --inside "$R" &
ns_pid=$!
slirp4netns --configure --disable-host-loopback "$ns_pid" tap0 >"$W/slirp4netns.log" 2>&1 &
net_pid=$!
status=0
wait "$ns_pid" || status=$?
ns_pid=
echo "== clean root check ended with status $status in $(( (SECONDS - start) / 60 )) min"
exit $status
