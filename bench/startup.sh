#!/usr/bin/env bash
# Cold start to the sign-in window on screen, against a minimal Qt Widgets sign-in form (a label,
# two line edits, a check box and two buttons: it reads the font configuration and lays out text
# before it paints, as any sign-in window must), both under the same private Xvfb display, in alternating runs (which of the two
# goes first alternating too). Each start counts until its first window was exposed, as the
# program reports it: what the user waits for, without the teardown of a process that leaves at
# once (the time until it has ended is printed as context). Prints the medians with their spread
# and their ratio (aim: at most 1.3). With $QM_BENCH_SUMMARY set, appends its rows to that file
# (see scripts/bench.sh).
set -euo pipefail
. "$(dirname "$0")/../tests/support/harness.sh"
B=${QM_BENCH_BUILD_DIR:?the Release build directory}
APP=$B/src/quillmere-desktop
ROOT_SWITCH=; [ "$(id -u)" = 0 ] && ROOT_SWITCH=--allow-root  # the client refuses root without it
BASE=$B/bench/bench_signin_form
RUNS=${QM_BENCH_STARTUP_RUNS:-31}
[ -x "$APP" ] && [ -x "$BASE" ] || { echo "startup: build quillmere-desktop and bench_signin_form first" >&2; exit 1; }

T=$(mktemp -d /tmp/qm-bench-startup.XXXXXX)
xpid=
cleanup() { [ -n "$xpid" ] && stop_processes "$xpid"; rm -rf "$T"; }
trap cleanup EXIT

# A dummy deployment (the client stops before any window without one) and a fresh settings tree.
cat >"$T/deployment.conf" <<'CONF'
[deployment]
admin_host=admin.example.invalid
sso_login_marker=bench-marker-00000
sso_client_id=00000000-0000-0000-0000-000000000000
desktop_config_token=000000000000
ms_login_host=login.example.invalid
ms_graph_host=graph.example.invalid
rdp_password=benchpass
data_server_secure_key=benchkey
CONF
mkdir -p "$T/home" "$T/run"; chmod 700 "$T/run"
export QUILLMERE_DEPLOYMENT=$T/deployment.conf HOME=$T/home XDG_CONFIG_HOME=$T/home/.config \
  XDG_CACHE_HOME=$T/home/.cache XDG_DATA_HOME=$T/home/.local/share XDG_RUNTIME_DIR=$T/run \
  QM_BENCH_EXIT_ON_SHOWN=1
unset QT_QPA_PLATFORM DBUS_SESSION_BUS_ADDRESS

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$T/display" 2>/dev/null &
xpid=$!
for _ in $(seq 1 100); do [ -s "$T/display" ] && break; sleep 0.05; done
[ -s "$T/display" ] || { echo "startup: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$T/display")"

# One start, in microseconds: the wall-clock and CPU (user + system) time until the first window
# was exposed (as the program reports it, see bench/exitonfirstexpose.h), and the same until
# the process had ended and was reaped (its teardown included); a start that fails, hangs or
# reports nothing stops the benchmark.
run_us() {
  local t0=${EPOCHREALTIME/./} t1 cpu exposed
  TIMEFORMAT='%3U %3S'
  cpu=$( { time timeout 30 "$@" >"$T/out" 2>/dev/null || echo fail >&2; } 2>&1 )
  t1=${EPOCHREALTIME/./}
  exposed=$(sed -n 's/^exposed_us=\([0-9]*\) cpu_us=\([0-9]*\)$/\1 \2/p' "$T/out")
  case $cpu in *fail*) echo "startup: $1 failed" >&2; exit 1 ;; esac
  [ -n "$exposed" ] || { echo "startup: $1 did not report its window" >&2; exit 1; }
  read -r e ec <<<"$exposed"
  echo "$((e - t0)) $ec $((t1 - t0)) $(awk '{printf "%d", ($1 + $2) * 1000000}' <<<"$cpu")"
}

# The embedded browser's engine is a module loaded when the browser first opens: nothing of it may
# come with the program's start.
engine=$(ldd "$APP" | grep -c 'libQt6WebEngine' || true)
echo "startup: web engine libraries loaded at start: $engine (the browser module loads them on first use)"
[ "$engine" = 0 ] || { echo "startup: the program links the web engine" >&2; exit 1; }
# Likewise the RDP libraries (a module loaded at the first connect, libwayland-client with them on
# X11), libcurl, libsecret,
# the loopback HTTP server with its TLS library (each opened at its first use). The SVG renderer is
# linked, but the sign-in window's pictures come drawn at build time. What one start to the
# sign-in window loads (linked and opened at run time alike), as the loader lists it:
LD_DEBUG=files LD_DEBUG_OUTPUT=$T/ld timeout 30 "$APP" $ROOT_SWITCH >/dev/null 2>&1 || true
loaded=$(cat "$T"/ld.* 2>/dev/null | sed -n 's/.*file=\([^ ]*\) .*generating link map.*/\1/p' | sort -u)
rm -f "$T"/ld.*
echo "startup: libraries loaded up to the sign-in window: $(grep -c . <<<"$loaded")"
later=$(grep -E 'libfreerdp|libwinpr|qm_rdp\.so|libwayland-client|libQt6WebEngine|libcurl|libsecret|libcpp-httplib|libssl' <<<"$loaded" || true)
[ -z "$later" ] || { echo "startup: loaded at start, but only needed later: $later" >&2; exit 1; }

run_us "$APP" $ROOT_SWITCH >/dev/null; run_us "$BASE" >/dev/null  # warm the page cache; first start writes settings
app=(); base=(); appcpu=(); basecpu=(); append=(); baseend=(); appendcpu=(); baseendcpu=()
for i in $(seq 1 "$RUNS"); do
  for who in $( ((i % 2)) && echo app base || echo base app); do
    if [ "$who" = app ]; then
      read -r w c we ce < <(run_us "$APP" $ROOT_SWITCH)
      app+=("$w"); appcpu+=("$c"); append+=("$we"); appendcpu+=("$ce")
    else
      read -r w c we ce < <(run_us "$BASE")
      base+=("$w"); basecpu+=("$c"); baseend+=("$we"); baseendcpu+=("$ce")
    fi
  done
done

ms() { printf '%s\n' "$@" | awk '{ printf "%.1f\n", $1 / 1000 }'; }
med() { printf '%s\n' "$@" | median; }
ma=$(med "${app[@]}"); mb=$(med "${base[@]}"); ca=$(med "${appcpu[@]}"); cb=$(med "${basecpu[@]}")
awk -v a="$ma" -v b="$mb" -v ca="$ca" -v cb="$cb" -v n="$RUNS" \
  -v as="$(ms "${app[@]}" | spread)" -v bs="$(ms "${base[@]}" | spread)" \
  -v ea="$(med "${append[@]}")" -v eb="$(med "${baseend[@]}")" \
  -v eca="$(med "${appendcpu[@]}")" -v ecb="$(med "${baseendcpu[@]}")" 'BEGIN {
  printf "startup: to the window on screen: sign-in window %.1f ms (%s), Qt sign-in form %.1f ms (%s) (medians of %d alternating runs)\n", a/1000, as, b/1000, bs, n
  printf "startup: CPU time by then %.1f ms against %.1f ms (ratio %.2fx)\n", ca/1000, cb/1000, ca/cb
  printf "startup: ratio %.2fx (aim: at most 1.3x)\n", a/b
  printf "startup: context, until the process has ended and been reaped: %.1f ms against %.1f ms (%.2fx), CPU %.1f ms against %.1f ms (%.2fx)\n", ea/1000, eb/1000, ea/eb, eca/1000, ecb/1000, eca/ecb }'
if [ -n "${QM_BENCH_SUMMARY:-}" ]; then
  awk -v a="$ma" -v b="$mb" -v ca="$ca" -v cb="$cb" 'BEGIN {
    printf "start-up to the sign-in window, wall (ms)|%.1f|Qt sign-in form %.1f|%.2f|1.3|%s\n", a/1000, b/1000, a/b, (a/b <= 1.3) ? "yes" : "no"
    printf "start-up to the sign-in window, CPU (ms)|%.1f|Qt sign-in form %.1f|%.2f|1.3|%s\n", ca/1000, cb/1000, ca/cb, (ca/cb <= 1.3) ? "yes" : "no" }' >>"$QM_BENCH_SUMMARY"
fi
