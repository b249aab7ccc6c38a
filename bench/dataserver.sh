#!/usr/bin/env bash
# uploadDoc of a 64 MiB file to the test data server on loopback (compressed, encrypted, one
# session), as a drop sends it, against the protocol's mandatory byte work alone (the call
# compressed at level 1, then encrypted, in memory, no network), in the same run; a plain HTTP POST
# of the same bytes to a local server stays in the output as context. Three kinds of file: random
# bytes (does not compress), text that repeats, and text that compresses as documents do. Prints
# the throughput ratio upload / byte work (aim >= 0.9) and the upload's peak memory over the
# process's size before it (aim <= 1.25x the file), as medians of QM_BENCH_RUNS (default 7)
# alternating runs with their spread. The upload's time runs until the data server has answered,
# so it holds the server's own decoding on the same cores; the client's part alone is shown too:
# the byte work's time over the time until the request's last byte was written, and the byte
# work's CPU time over the upload process's CPU time.
set -euo pipefail
. "$(dirname "$0")/../tests/support/harness.sh"
RUNS=${QM_BENCH_RUNS:-7}
B=${QM_BENCH_BUILD_DIR:?set QM_BENCH_BUILD_DIR to the Release build}
BIN=$B/bench/bench_dataserver
PEER=$B/peers/dataserver_peer
[ -x "$BIN" ] && [ -x "$PEER" ] || cmake --build "$B" --target bench_dataserver dataserver_peer >/dev/null
T=$(mktemp -d)
pids=()
cleanup() { stop_processes "${pids[@]}"; rm -rf "$T"; }
trap cleanup EXIT
SIZE=$((64 * 1024 * 1024))
head -c $SIZE /dev/urandom >"$T/random.bin"
(yes "Quillmere benchmark document, a line of ordinary text that repeats 0123456789" || true) | head -c $SIZE >"$T/text.txt"
# Text that compresses as documents do (to about a third), not to almost nothing.
(awk 'BEGIN { for (i = 1; ; i++) printf "Line %d of an ordinary document: item %d costs %d.%02d, order %x\n", i, (i * 7919) % 100003, (i * 31) % 977, i % 100, i * 2654435761 % 4294967296 }' || true) |
  head -c $SIZE >"$T/prose.txt"

KEY=Bench-K1
"$PEER" --listen ${QM_BENCH_NET:-127.0.6}.40:9696 --secure-key "$KEY" --no-keep-uploads >"$T/peer.log" &
pids+=($!)
"$BIN" sink --listen ${QM_BENCH_NET:-127.0.6}.41:9697 >"$T/sink.log" &
pids+=($!)
for f in "$T/peer.log" "$T/sink.log"; do
  wait_for 5 grep -q listening "$f" || fail "$f: the receiver did not start"
done

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
rtc_run() { "$BIN" rtc --host ${QM_BENCH_NET:-127.0.6}.40 --port 9696 --key "$KEY" --file "$1"; }
work_run() { "$BIN" work --file "$1"; }
plain_run() { "$BIN" plain --host ${QM_BENCH_NET:-127.0.6}.41 --port 9697 --file "$1"; }
for kind in random.bin text.txt prose.txt; do
  rtc_rates=(); work_rates=(); plain_rates=(); peaks=(); sent_ratios=(); cpu_ratios=()
  for run in $(seq "$RUNS"); do
    # Alternating which goes first, so neither always meets a warmer or a cooler machine.
    if ((run % 2)); then
      r=$(rtc_run "$T/$kind"); w=$(work_run "$T/$kind"); p=$(plain_run "$T/$kind")
    else
      p=$(plain_run "$T/$kind"); w=$(work_run "$T/$kind"); r=$(rtc_run "$T/$kind")
    fi
    rtc_rates+=("$(field mib_per_s "$r")"); work_rates+=("$(field mib_per_s "$w")")
    plain_rates+=("$(field mib_per_s "$p")")
    peaks+=("$(( $(field peak_rss_kib "$r") - $(field rss_before_kib "$r") ))")
    sent_ratios+=("$(awk -v w="$(field seconds "$w")" -v s="$(field sent_s "$r")" 'BEGIN { printf "%.3f", w / s }')")
    cpu_ratios+=("$(awk -v w="$(field cpu_s "$w")" -v c="$(field cpu_s "$r")" 'BEGIN { printf "%.3f", w / c }')")
  done
  rtc=$(printf '%s\n' "${rtc_rates[@]}" | median)
  work=$(printf '%s\n' "${work_rates[@]}" | median)
  plain=$(printf '%s\n' "${plain_rates[@]}" | median)
  peak=$(printf '%s\n' "${peaks[@]}" | median)
  sent_ratio=$(printf '%s\n' "${sent_ratios[@]}" | median)
  cpu_ratio=$(printf '%s\n' "${cpu_ratios[@]}" | median)
  awk -v k="$kind" -v r="$rtc" -v w="$work" -v p="$plain" -v m="$peak" -v s=$SIZE -v n="$RUNS" \
    -v sr="$sent_ratio" -v cr="$cpu_ratio" \
    -v rs="$(printf '%s\n' "${rtc_rates[@]}" | spread)" -v ws="$(printf '%s\n' "${work_rates[@]}" | spread)" 'BEGIN {
    printf "dataserver %-10s uploadDoc %7.1f MiB/s (%s), byte work alone %7.1f MiB/s (%s), ratio %.2f (aim >= 0.9); ", k, r, rs, w, ws, r / w;
    printf "client part: until written %.2f, CPU %.2f; plain POST %7.1f MiB/s (uploadDoc %.2f of it); ", sr, cr, p, r / p;
    printf "peak memory over start %.1f MiB = %.3f x file (aim <= 1.25); medians of %d alternating runs\n", m / 1024, m * 1024 / s, n }'
done
echo "dataserver: the upload's time holds the data server peer's decrypting, inflating and parsing on the same cores; the byte work and the plain POST's receiver have none of it"
