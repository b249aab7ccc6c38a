#!/usr/bin/env bash
# Sound playback: CPU time (user+sys, all threads) of a client over 60 s of sound from the remote
# desktop, our control against `xfreerdp /sound` on the same server (our small tone server on
# loopback 127.0.21.200, a static desktop, 44.1 kHz stereo PCM), both playing into a private
# PulseAudio daemon's null sink. Prints both figures and the ratio ours/xfreerdp (lower is better),
# and the latency each client's stream asked PulseAudio for, as the daemon accounts it (buffer,
# sink and transfer; network and the server's 50 ms blocks come on top).
set -euo pipefail
cd "$(dirname "$0")/.."
B=${QM_BENCH_BUILD_DIR:-$PWD/build-bench}
SECONDS_PLAYED=${SECONDS_PLAYED:-60}
HOST=127.0.21.200 PORT=3389
CLIENT=$B/bench/bench_rdp_client
SERVER=$B/tests/rdp_soundserver
[ -x "$SERVER" ] || SERVER=$(find "$B" -name rdp_soundserver -type f -perm -u+x | head -n1)
[ -x "$CLIENT" ] && [ -n "$SERVER" ] || cmake --build "$B" --target bench_rdp_client rdp_soundserver >/dev/null
[ -n "$SERVER" ] || SERVER=$(find "$B" -name rdp_soundserver -type f -perm -u+x | head -n1)

T=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$T/key.pem" -out "$T/cert.pem" -subj /CN=qm-bench \
  -days 1 2>/dev/null

# A PulseAudio daemon of our own (no system service): private runtime folder, one null sink.
mkdir -m 700 "$T/runtime"
cat >"$T/daemon.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$T/runtime/native
load-module module-null-sink sink_name=qmbench rate=44100 channels=2
set-default-sink qmbench
PA
env -u DISPLAY HOME="$T" XDG_RUNTIME_DIR="$T/runtime" XDG_CONFIG_HOME="$T/config" \
  DBUS_SESSION_BUS_ADDRESS=disabled: pulseaudio -n -F "$T/daemon.pa" --daemonize=no \
  --exit-idle-time=-1 --use-pid-file=no --log-target=stderr -v 2>"$T/pulse.log" &
PIDS+=($!)
export PULSE_SERVER=unix:$T/runtime/native
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$T/display" 2>/dev/null &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$T/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$T/display")"
export QM_BENCH_RDP_PASSWORD=unused

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# The latency of the last playback stream the daemon set up ("Final latency 80.00 ms = ...").
stream_latency() { grep -a 'Final latency' "$T/pulse.log" | tail -n1 | sed -E 's/.*Final latency ([0-9.]+) ms.*/\1/'; }

# CPU seconds a client spends while the server plays SECONDS_PLAYED seconds of sound.
run() {
  local who=$1 spid cpid t0 t1
  : >"$T/server.out"
  "$SERVER" --bind $HOST --port $PORT --cert "$T/cert.pem" --key "$T/key.pem" --tone 440 \
    --seconds "$SECONDS_PLAYED" >"$T/server.out" 2>/dev/null &
  spid=$!
  for _ in $(seq 100); do grep -q listening "$T/server.out" && break; sleep 0.05; done
  if [ "$who" = ours ]; then
    "$CLIENT" $HOST $PORT BENCH $((SECONDS_PLAYED + 30)) 800 600 tls >/dev/null 2>&1 &
  else
    xfreerdp /v:$HOST:$PORT /u:BENCH /p:unused /cert:ignore -sec-nla /size:800x600 /sound \
      -decorations >/dev/null 2>&1 &
  fi
  cpid=$!
  for _ in $(seq 600); do grep -q '^playing' "$T/server.out" && break; sleep 0.05; done
  grep -q '^playing' "$T/server.out" || { echo "no sound started ($who)" >&2; exit 1; }
  t0=$(cpu_ticks $cpid)
  for _ in $(seq $((SECONDS_PLAYED * 10 + 100))); do grep -q '^played' "$T/server.out" && break; sleep 0.1; done
  t1=$(cpu_ticks $cpid)
  stream_latency >"$T/latency.$who"
  kill $cpid $spid 2>/dev/null || true
  wait $cpid $spid 2>/dev/null || true
  awk -v a="$t1" -v b="$t0" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", (a - b) / hz}'
}

ours=$(run ours)
theirs=$(run xfreerdp)
echo "CPU during ${SECONDS_PLAYED} s of sound (s): ours $ours, xfreerdp $theirs, ratio $(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')"
echo "playback latency PulseAudio set up (ms): ours $(cat "$T/latency.ours"), xfreerdp $(cat "$T/latency.xfreerdp")"
