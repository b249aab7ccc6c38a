#!/usr/bin/env bash
# with-sway.sh CMD... — runs CMD as a native Wayland client of a private, headless sway (wlroots,
# pixman renderer, no input devices): a compositor that offers the keyboard-shortcuts-inhibit and
# virtual-keyboard protocols, so keys typed with $QM_WL_KEYBOARD go through its bindings as a
# keyboard's do.
# Its bindings leave a trace: Mod1+Tab makes the file alt-tab, Mod1+F4 alt-f4 in $QM_SWAY_TRACE;
# swaymsg reaches it through $SWAYSOCK.
# sway refuses to run as root: as root it runs as $QM_SWAY_USER (nobody), CMD stays root and
# reaches the compositor's socket by its path (WAYLAND_DISPLAY); no X display is left.
set -euo pipefail
# Under /tmp, whatever TMPDIR says: the compositor's account must reach it.
dir=$(mktemp -d /tmp/qm-sway.XXXXXX)
chmod 755 "$dir"
mkdir "$dir/rt" "$dir/trace" "$dir/client-rt"
chmod 700 "$dir/rt" "$dir/client-rt"
as_user=()
if [ "$(id -u)" = 0 ]; then
  user=${QM_SWAY_USER:-nobody}
  chown "$user" "$dir/rt" "$dir/trace"
  as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups)
fi
cat >"$dir/sway.conf" <<CONF
xwayland disable
# Every keyboard stays on the one seat when a command configures it (swaymsg seat seat0 ...).
seat seat0 fallback true
bindsym Mod1+Tab exec touch $dir/trace/alt-tab
bindsym Mod1+F4 exec touch $dir/trace/alt-f4
CONF
chmod 644 "$dir/sway.conf"
env -i PATH=/usr/bin:/bin HOME="$dir/rt" XDG_RUNTIME_DIR="$dir/rt" WLR_BACKENDS=headless \
  WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman "${as_user[@]}" sway -c "$dir/sway.conf" \
  >"$dir/sway.log" 2>&1 &
spid=$!
trap 'kill $spid 2>/dev/null; wait $spid 2>/dev/null; rm -rf "$dir"' EXIT
sock=
for _ in $(seq 1 100); do
  sock=$(find "$dir/rt" -maxdepth 1 -type s -name 'wayland-*' | head -n1)
  [ -n "$sock" ] && break
  sleep 0.05
done
[ -n "$sock" ] || { echo "with-sway: sway did not start" >&2; cat "$dir/sway.log" >&2; exit 1; }
ipc=
for _ in $(seq 1 100); do
  ipc=$(find "$dir/rt" -maxdepth 1 -type s -name 'sway-ipc.*' | head -n1)
  [ -n "$ipc" ] && break
  sleep 0.05
done
[ -n "$ipc" ] || { echo "with-sway: sway has no IPC socket" >&2; cat "$dir/sway.log" >&2; exit 1; }
# A keyboard on the seat from the start, as a desktop has (without one the seat offers clients no
# keyboard, and a typing tool's own comes and goes with its keys): the tests' keyboard, idle.
: "${QM_WL_KEYBOARD:?with-sway: QM_WL_KEYBOARD names the test keyboard, tests/peers/wl_keyboard.cpp}"
WAYLAND_DISPLAY=$sock "$QM_WL_KEYBOARD" --hold &
kpid=$!
trap 'kill $kpid $spid 2>/dev/null; wait $kpid $spid 2>/dev/null; rm -rf "$dir"' EXIT
export XDG_RUNTIME_DIR=$dir/client-rt WAYLAND_DISPLAY=$sock QT_QPA_PLATFORM=wayland QM_SWAY_TRACE=$dir/trace \
  SWAYSOCK=$ipc
unset DISPLAY
"$@"
