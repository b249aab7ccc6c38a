#!/usr/bin/env bash
# Installs every Debian 12 package the client, its tests and benchmarks need.
# Idempotent and non-interactive; must run as root.
set -euo pipefail
PKGS=(
  # build
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev clang-format clang-tidy
  # libraries
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-svg-dev qt6-image-formats-plugins
  qt6-webengine-dev libgl-dev libsecret-1-dev freerdp2-dev libcurl4-openssl-dev
  libcpp-httplib-dev zlib1g-dev libssl-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev dbus gnome-keyring libsecret-tools libglib2.0-bin
  tinyproxy xvfb xdotool xclip libxcb1-dev x11-utils x11-xserver-utils x11-xkb-utils qdbus-qt6 openssl
  freerdp2-x11 freerdp2-shadow-x11 winpr-utils xrdp xorgxrdp xserver-xorg-core
  procps psmisc iproute2 python3 imagemagick desktop-file-utils appstream time
  dpkg-dev file fakeroot ccache
  # a real default browser for the Microsoft sign-in's end-to-end tests
  chromium xdg-utils
  # a private CUPS server with a test printer for the printer redirection tests
  cups-daemon cups-client
  # the remote session mounts the redirected drives through FUSE (xrdp-chansrv)
  fuse3
  # sound tests: a private PulseAudio daemon with a null sink, recorded with parec (the package
  # runs no system service; FreeRDP's server library comes with freerdp2-dev)
  pulseaudio pulseaudio-utils
  # a real window manager for the session window's placement tests
  openbox
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then echo "install-deps: run as root to install: ${missing[*]}" >&2; exit 1; fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The tests start their own CUPS server; the system's stays off (installing it enables it).
if [ "$(id -u)" = 0 ] && [ -e /etc/init.d/cups ]; then
  update-rc.d cups disable >/dev/null 2>&1 || true
  command -v deb-systemd-helper >/dev/null && deb-systemd-helper disable cups.service cups.socket cups.path >/dev/null 2>&1 || true
fi
