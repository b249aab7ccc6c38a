#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, in two sets:
#   install-deps.sh           what building and running the client (and its demo) needs
#   install-deps.sh --package that, and what building and checking the Debian package adds
#   install-deps.sh --tests   all that, and what the tests, benchmarks and fuzzing add
# Idempotent and non-interactive. As root it installs directly; from a normal account it asks
# sudo for the install alone, and only when something is missing.
#
# The test set brings servers the tests start privately (xrdp, xrdp-sesman, tinyproxy, squid, a
# Kerberos KDC). Installing them must not open a remote log-on, a proxy or a realm on this machine:
# their package scripts are kept from starting them, and whatever this run newly installed is
# stopped and disabled at once.
set -euo pipefail

RUN_PKGS=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-svg-dev qt6-image-formats-plugins
  qt6-webengine-dev libgl-dev libsecret-1-dev freerdp2-dev libcurl4-openssl-dev
  libcpp-httplib-dev zlib1g-dev libssl-dev
  # full screen on a native Wayland session holds back the compositor's shortcuts: the protocol's
  # file and wayland-scanner (its client code is made at build time), libwayland-client, and Qt's
  # platform native interface (a private header) for the window's surface and the seat
  libwayland-dev libwayland-bin wayland-protocols qt6-base-private-dev
  # the demo: its service programs are built with the tests' helpers (GoogleTest, xcb), its remote
  # desktop is FreeRDP's shadow server on a private X screen; setcap lets the service programs
  # open the service's low ports without root
  libgtest-dev libgmock-dev libxcb1-dev libxcb-shm0-dev openssl xvfb freerdp2-shadow-x11 winpr-utils
  x11-utils x11-xserver-utils imagemagick libcap2-bin procps
)
PACKAGE_PKGS=(
  # the Debian package (scripts/package.sh) and its check in a clean root (scripts/package-check.sh);
  # the network of the clean root where scripts/clean-root-check.sh runs the test command
  dpkg-dev file fakeroot mmdebstrap slirp4netns
)
TEST_PKGS=(
  clang-14 libclang-rt-14-dev clang-format clang-tidy ccache libbenchmark-dev
  dbus gnome-keyring libsecret-tools libglib2.0-bin qdbus-qt6
  tinyproxy xdotool x11-xkb-utils freerdp2-x11 xrdp xorgxrdp xserver-xorg-core
  psmisc iproute2 python3 desktop-file-utils appstream time
  # a real window manager for the session window's placement tests
  openbox
  # sound tests: a private PulseAudio daemon with a null sink, recorded with parec (the package
  # runs no system service; FreeRDP's server library comes with freerdp2-dev)
  pulseaudio pulseaudio-utils
  xclip
  # a real default browser for the Microsoft sign-in's end-to-end tests
  chromium xdg-utils
  # a private CUPS server with a test printer for the printer redirection tests
  cups-daemon cups-client
  # the remote session mounts the redirected drives through FUSE (xrdp-chansrv)
  fuse3
  # the client as a native Wayland client: a headless compositor and Qt's Wayland platform
  weston qt6-wayland
  # the keyboard in full screen on a native Wayland session: sway (headless) offers the shortcuts
  # inhibitor and binds keys as a desktop does; the tests' keyboard on its seat (a virtual
  # keyboard, tests/peers/wl_keyboard.cpp) is given the US PC keymap by xkbcommon
  sway libxkbcommon-dev
  # a real proxy that asks who the user is (Basic, Digest, and Negotiate against a private
  # Kerberos realm) for the web fetcher's proxy step
  squid krb5-kdc krb5-admin-server krb5-user
  # an HTTP/2 stand-in for the identity platform (answers without a reason phrase)
  libnghttp2-dev
  # benchmark peers: Remmina with its RDP plugin beside xfreerdp; tcpdump times the last byte of a
  # frame on the client's link; valgrind's callgrind counts a frame's work where the machine has
  # no hardware counters (none of them runs a service)
  remmina remmina-plugin-rdp tcpdump valgrind
  # reconnection tests drop a connection's packets for a while, inside a network namespace of the
  # test's own (Debian leaves the package's boot-time rule loading off; nothing here turns it on)
  nftables
)
# Services that test packages bring and that must neither run nor start at boot.
QUIET_SERVICES=(xrdp xrdp-sesman tinyproxy cups cups-browsed squid krb5-kdc krb5-admin-server)

case "${1:-}" in
  "") PKGS=("${RUN_PKGS[@]}") ;;
  --package) PKGS=("${RUN_PKGS[@]}" "${PACKAGE_PKGS[@]}") ;;
  --tests) PKGS=("${RUN_PKGS[@]}" "${PACKAGE_PKGS[@]}" "${TEST_PKGS[@]}") ;;
  *) echo "usage: install-deps.sh [--package | --tests]" >&2; exit 2 ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
for p in "${PKGS[@]}"; do installed "$p" || missing+=("$p"); done

AS_ROOT=()
if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" != 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: these packages are missing: ${missing[*]}" >&2
    echo "install-deps: as root, run: apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "install-deps: installing ${#missing[@]} missing package(s) with sudo: ${missing[*]}"
  AS_ROOT=(sudo)
fi

if [ ${#missing[@]} = 0 ]; then
  # Nothing to install; on CI, still make sure no test server runs or starts at boot.
  [ "${CI:-}" = true ] && [ "$(id -u)" = 0 ] && [ "${1:-}" = --tests ] || exit 0
fi

# Which of the quiet services' packages this run brings in (to leave a user's own alone).
was_there=()
package_of() { case "$1" in xrdp-sesman) echo xrdp ;; cups) echo cups-daemon ;; *) echo "$1" ;; esac; }
for s in "${QUIET_SERVICES[@]}"; do installed "$(package_of "$s")" && was_there+=("$s"); done

# policy-rc.d answers invoke-rc.d and deb-systemd-invoke: 101 forbids starting those services
# while the packages install. An existing policy (a container's, say) is kept and left as it is.
POLICY=/usr/sbin/policy-rc.d
own_policy=0
if ! "${AS_ROOT[@]}" test -e "$POLICY"; then
  # shellcheck disable=SC2016 # "$1" belongs to the policy script
  printf '#!/bin/sh\n# quillmere install-deps: no test server starts while packages install\ncase "$1" in %s) exit 101 ;; esac\nexit 0\n' \
    "$(for q in "${QUIET_SERVICES[@]}"; do printf '%s|%s.service|' "$q" "$q"; done | sed 's/|$//')" | "${AS_ROOT[@]}" tee "$POLICY" >/dev/null
  "${AS_ROOT[@]}" chmod 755 "$POLICY"
  own_policy=1
fi
drop_policy() { [ $own_policy = 1 ] && "${AS_ROOT[@]}" rm -f "$POLICY"; own_policy=0; }
trap drop_policy EXIT

if [ ${#missing[@]} -gt 0 ]; then
  "${AS_ROOT[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${AS_ROOT[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
drop_policy

# Stop and disable what came new with this run, under systemd and under plain init scripts alike.
# One that was there before is the machine owner's (only said), except on CI's throwaway machines.
quiet() {
  local s=$1
  local units=("$s")
  [ "$s" = cups ] && units=(cups.service cups.socket cups.path)  # CUPS also starts on demand
  if [ -d /run/systemd/system ]; then
    "${AS_ROOT[@]}" systemctl disable --now "${units[@]}" >/dev/null 2>&1 || true
  else
    if [ -e "/lib/systemd/system/$s.service" ]; then "${AS_ROOT[@]}" systemctl disable "${units[@]}" >/dev/null 2>&1 || true; fi
    if [ -x "/etc/init.d/$s" ]; then
      "${AS_ROOT[@]}" "/etc/init.d/$s" stop >/dev/null 2>&1 || true
      "${AS_ROOT[@]}" update-rc.d "$s" disable >/dev/null 2>&1 || true
    fi
  fi
}
for s in "${QUIET_SERVICES[@]}"; do
  [ -e "/lib/systemd/system/$s.service" ] || [ -e "/etc/init.d/$s" ] || continue
  if [[ " ${was_there[*]} " != *" $s "* ]] || [ "${CI:-}" = true ]; then
    quiet "$s"
    echo "install-deps: $s is here for the tests only (they start their own): stopped and disabled"
  elif [ "$(systemctl is-enabled "$s" 2>/dev/null)" = enabled ]; then
    echo "install-deps: note: $s was installed before and starts at boot; the tests do not need it" \
      "(to turn it off: sudo systemctl disable --now $s)"
  fi
done
