#!/usr/bin/env bash
# Remote desktop benchmarks, our control side by side with xfreerdp against the same shadow server
# (NLA, 1920x1080, loopback 127.0.4.50), each client on a private Xvfb display:
#   1. connect to first frame: process start until the client's window shows the server's
#      background colour (median of RUNS runs, which of the two goes first alternating), plus
#      our in-process Connect->frame time;
#   2. CPU time (user+sys) while the server's whole screen changes 10 times a second for 10 s;
#   3. peak memory (VmHWM) over that run (2 and 3: median of LOAD_RUNS alternating runs).
# Prints each figure with its spread and the ratio ours/xfreerdp (lower is better).
set -euo pipefail
cd "$(dirname "$0")/.."
. tests/support/harness.sh
B=${QM_BENCH_BUILD_DIR:-$PWD/build-bench}
TOOL=${QM_SHARED_DIR:-$PWD/../shared}/tools/rdp-test-server
RUNS=${RUNS:-7}
LOAD_RUNS=${LOAD_RUNS:-3}
W=1920 H=1080 BG=3080C0
CLIENT=$B/bench/bench_rdp_client
PIXELWAIT=$B/bench/bench_rdp_pixelwait
[ -x "$CLIENT" ] && [ -x "$PIXELWAIT" ] || cmake --build "$B" --target bench_rdp_client bench_rdp_pixelwait >/dev/null

PW="Bench-$RANDOM-pw"
eval "$("$TOOL" start --backend shadow --bind 127.0.4.50 --user BENCH --password "$PW" --size ${W}x${H})"
SERVER_PID=$pid SERVER_DISPLAY=$display HOST=$host PORT=$port
XR=$(mktemp)
Xvfb -displayfd 3 -screen 0 ${W}x${H}x24 -nolisten tcp -noreset -br 3>"$XR" 2>/dev/null &
XPID=$!
cleanup() { kill "$XPID" 2>/dev/null || true; "$TOOL" stop "$SERVER_PID" >/dev/null 2>&1 || true; rm -f "$XR"; }
trap cleanup EXIT
for _ in $(seq 100); do [ -s "$XR" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$XR")"
export QM_BENCH_RDP_PASSWORD=$PW
DISPLAY=$SERVER_DISPLAY xsetroot -solid "#$BG"

ours_cmd() { exec "$CLIENT" "$HOST" "$PORT" BENCH "$1" $W $H; }
xfreerdp_cmd() { exec xfreerdp /v:"$HOST:$PORT" /u:BENCH /p:"$PW" /cert:ignore /size:${W}x${H} /gfx:AVC444 -decorations; }

# Milliseconds from launch until the centre of the client display shows the server's colour.
first_frame() {
  local who=$1 t0 t1 cpid
  DISPLAY=$DISPLAY xsetroot -solid black
  t0=$(date +%s%N)
  if [ "$who" = ours ]; then ours_cmd 30 >/tmp/qm-bench-ours.$$ 2>/dev/null & else xfreerdp_cmd >/dev/null 2>&1 & fi
  cpid=$!
  t1=$("$PIXELWAIT" $((W / 2)) $((H / 2)) $BG 40 30000 || echo 0)
  kill "$cpid" 2>/dev/null || true
  wait "$cpid" 2>/dev/null || true
  [ "$t1" = 0 ] && { echo "first frame never came ($who)" >&2; exit 1; }
  echo $(((t1 - t0) / 1000000))
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

ours_ff=() theirs_ff=() inproc=()
ours_first_frame() {
  ours_ff+=("$(first_frame ours)")
  inproc+=("$(sed -n 's/^first_frame_ms=//p' /tmp/qm-bench-ours.$$ | head -n1)")
}
for i in $(seq "$RUNS"); do
  if ((i % 2)); then ours_first_frame; theirs_ff+=("$(first_frame xfreerdp)")
  else theirs_ff+=("$(first_frame xfreerdp)"); ours_first_frame; fi
done
rm -f /tmp/qm-bench-ours.$$
o=$(printf '%s\n' "${ours_ff[@]}" | median)
t=$(printf '%s\n' "${theirs_ff[@]}" | median)
ip=$(printf '%s\n' "${inproc[@]}" | median)
echo "connect to first frame (median of $RUNS alternating runs, ms): ours $o ($(printf '%s\n' "${ours_ff[@]}" | spread); Connect->frame in process: $ip), xfreerdp $t ($(printf '%s\n' "${theirs_ff[@]}" | spread)), ratio $(ratio "$o" "$t")"

# CPU seconds (user+sys, all threads) and peak RSS (kB) of a client over a 10 s animation.
animate() {
  for i in $(seq 100); do
    if ((i % 2)); then c=C03020; else c=20A050; fi
    DISPLAY=$SERVER_DISPLAY xsetroot -solid "#$c"
    sleep 0.1
  done
}
load_run() {
  local who=$1 cpid stat hwm
  DISPLAY=$DISPLAY xsetroot -solid black
  DISPLAY=$SERVER_DISPLAY xsetroot -solid "#$BG"
  if [ "$who" = ours ]; then ours_cmd 60 >/dev/null 2>&1 & else xfreerdp_cmd >/dev/null 2>&1 & fi
  cpid=$!
  "$PIXELWAIT" $((W / 2)) $((H / 2)) $BG 40 30000 >/dev/null
  local before
  before=$(awk '{print $14 + $15}' /proc/$cpid/stat)
  animate
  stat=$(awk '{print $14 + $15}' /proc/$cpid/stat)
  hwm=$(awk '/VmHWM/ {print $2}' /proc/$cpid/status)
  kill "$cpid" 2>/dev/null || true
  wait "$cpid" 2>/dev/null || true
  echo "$(awk -v a="$stat" -v b="$before" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", (a - b) / hz}') $hwm"
}
ocpu=() omem=() tcpu=() tmem=()
for i in $(seq "$LOAD_RUNS"); do
  for who in $( ((i % 2)) && echo ours xfreerdp || echo xfreerdp ours); do
    read -r c m < <(load_run "$who")
    if [ "$who" = ours ]; then ocpu+=("$c"); omem+=("$m"); else tcpu+=("$c"); tmem+=("$m"); fi
  done
done
oc=$(printf '%s\n' "${ocpu[@]}" | median) tc=$(printf '%s\n' "${tcpu[@]}" | median)
om=$(printf '%s\n' "${omem[@]}" | median) tm=$(printf '%s\n' "${tmem[@]}" | median)
echo "CPU during 10 s full-screen animation (s, median of $LOAD_RUNS alternating runs): ours $oc ($(printf '%s\n' "${ocpu[@]}" | spread)), xfreerdp $tc ($(printf '%s\n' "${tcpu[@]}" | spread)), ratio $(ratio "$oc" "$tc")"
echo "peak memory at ${W}x${H} (kB, median of $LOAD_RUNS): ours $om ($(printf '%s\n' "${omem[@]}" | spread)), xfreerdp $tm ($(printf '%s\n' "${tmem[@]}" | spread)), ratio $(ratio "$om" "$tm")"
