#!/usr/bin/env bash
# uploadDoc of a 64 MiB file to the test data server on loopback (compressed, encrypted, one
# session) against a plain HTTP POST of the same bytes to a local server, in the same run. Two
# kinds of file: random bytes (does not compress) and text. Prints the throughput ratio (aim
# >= 0.7) and the upload's peak memory over the process's size before it (aim <= 3x the file),
# as medians of QM_BENCH_RUNS (default 7) alternating runs with their spread. The baseline's
# receiver discards the bytes, while the data server peer decrypts, inflates and parses them on
# the same cores: the output says so.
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
plain_run() { "$BIN" plain --host ${QM_BENCH_NET:-127.0.6}.41 --port 9697 --file "$1"; }
for kind in random.bin text.txt; do
  rtc_rates=(); plain_rates=(); peaks=()
  for run in $(seq "$RUNS"); do
    # Alternating which goes first, so neither always meets a warmer or a cooler machine.
    if ((run % 2)); then
      r=$(rtc_run "$T/$kind"); p=$(plain_run "$T/$kind")
    else
      p=$(plain_run "$T/$kind"); r=$(rtc_run "$T/$kind")
    fi
    rtc_rates+=("$(field mib_per_s "$r")"); plain_rates+=("$(field mib_per_s "$p")")
    peaks+=("$(( $(field peak_rss_kib "$r") - $(field rss_before_kib "$r") ))")
  done
  rtc=$(printf '%s\n' "${rtc_rates[@]}" | median)
  plain=$(printf '%s\n' "${plain_rates[@]}" | median)
  peak=$(printf '%s\n' "${peaks[@]}" | median)
  awk -v k="$kind" -v r="$rtc" -v p="$plain" -v m="$peak" -v s=$SIZE -v n="$RUNS" \
    -v rs="$(printf '%s\n' "${rtc_rates[@]}" | spread)" -v ps="$(printf '%s\n' "${plain_rates[@]}" | spread)" 'BEGIN {
    printf "dataserver %-10s uploadDoc %7.1f MiB/s (%s), plain POST %7.1f MiB/s (%s), ratio %.2f (aim >= 0.7); ", k, r, rs, p, ps, r / p;
    printf "peak memory over start %.0f MiB = %.2f x file (aim <= 3); medians of %d alternating runs\n", m / 1024, m * 1024 / s, n }'
done
echo "dataserver: the plain POST's receiver discards the bytes; the data server peer decrypts, inflates and parses them on the same cores"
