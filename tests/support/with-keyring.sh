#!/usr/bin/env bash
# with-keyring.sh CMD... — runs CMD with a private session bus and an unlocked Secret Service
# (gnome-keyring) in an isolated HOME and XDG tree, removed afterwards. Keeps DISPLAY when set
# (the keyring is unlocked first, so no unlock prompt can appear).
set -euo pipefail
T=$(mktemp -d /tmp/qm-keyring.XXXXXX)
trap 'rm -rf "$T"' EXIT
export HOME=$T/home XDG_DATA_HOME=$T/home/.local/share XDG_CONFIG_HOME=$T/home/.config \
  XDG_CACHE_HOME=$T/home/.cache XDG_RUNTIME_DIR=$T/run
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"; chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- bash -c '
  printf %s "${KEYRING_PW:-ci-pw}" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  for i in $(seq 1 100); do
    gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
      -m org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && break
    sleep 0.05
  done
  "$@"' _ "$@"
