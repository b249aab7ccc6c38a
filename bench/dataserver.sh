#!/usr/bin/env bash
# uploadDoc of a 64 MiB file to the test data server on loopback (compressed, encrypted, one
# session), as a drop sends it, against the protocol's mandatory byte work alone (the call
# compressed at level 1, then encrypted, in memory, no network), in the same run; a plain HTTP POST
# of the same bytes to a local server stays in the output as context. Two kinds of file: random
# bytes (does not compress), text that repeats, and text that compresses as documents do. Prints the throughput ratio upload / byte work (aim >= 0.9)
# and the upload's peak memory over the process's size before it (aim <= 1.25x the file). The
# upload's time runs until the data server has answered, so it holds the server's own decoding;
# the client's part alone is shown too: the byte work's time over the time until the request's
# last byte was written, and the byte work's CPU time over the upload process's CPU time.
set -euo pipefail
B=${QM_BENCH_BUILD_DIR:?set QM_BENCH_BUILD_DIR to the Release build}
BIN=$B/bench/bench_dataserver
PEER=$B/peers/dataserver_peer
[ -x "$BIN" ] && [ -x "$PEER" ] || cmake --build "$B" --target bench_dataserver dataserver_peer >/dev/null
T=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$T"; }
trap cleanup EXIT
SIZE=$((64 * 1024 * 1024))
head -c $SIZE /dev/urandom >"$T/random.bin"
(yes "Quillmere benchmark document, a line of ordinary text that repeats 0123456789" || true) | head -c $SIZE >"$T/text.txt"
# Text that compresses as documents do (to about a third), not to almost nothing.
awk 'BEGIN { for (i = 1; ; i++) printf "Line %d of an ordinary document: item %d costs %d.%02d, order %x\n", i, (i * 7919) % 100003, (i * 31) % 977, i % 100, i * 2654435761 % 4294967296 }' |
  head -c $SIZE >"$T/prose.txt" || true

KEY=Bench-K1
"$PEER" --listen ${QM_BENCH_NET:-127.0.6}.40:9696 --secure-key "$KEY" --no-keep-uploads >"$T/peer.log" &
pids+=($!)
"$BIN" sink --listen ${QM_BENCH_NET:-127.0.6}.41:9697 >"$T/sink.log" &
pids+=($!)
for f in "$T/peer.log" "$T/sink.log"; do
  for _ in $(seq 100); do grep -q listening "$f" && break; sleep 0.05; done
done

field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
median() { sort -g | sed -n 2p; }
for kind in random.bin text.txt prose.txt; do
  rtc_rates=(); work_rates=(); plain_rates=(); peaks=(); sent_ratios=(); cpu_ratios=()
  for run in 1 2 3; do
    r=$("$BIN" rtc --host ${QM_BENCH_NET:-127.0.6}.40 --port 9696 --key "$KEY" --file "$T/$kind")
    w=$("$BIN" work --file "$T/$kind")
    p=$("$BIN" plain --host ${QM_BENCH_NET:-127.0.6}.41 --port 9697 --file "$T/$kind")
    rtc_rates+=("$(field mib_per_s "$r")"); work_rates+=("$(field mib_per_s "$w")")
    plain_rates+=("$(field mib_per_s "$p")")
    peaks+=("$(( $(field peak_rss_kib "$r") - $(field rss_before_kib "$r") ))")
    sent_ratios+=("$(awk -v w="$(field seconds "$w")" -v s="$(field sent_s "$r")" 'BEGIN { printf "%.3f", w / s }')")
    cpu_ratios+=("$(awk -v w="$(field cpu_s "$w")" -v c="$(field cpu_s "$r")" 'BEGIN { printf "%.3f", w / c }')")
  done
  sent_ratio=$(printf '%s\n' "${sent_ratios[@]}" | median)
  cpu_ratio=$(printf '%s\n' "${cpu_ratios[@]}" | median)
  rtc=$(printf '%s\n' "${rtc_rates[@]}" | median)
  work=$(printf '%s\n' "${work_rates[@]}" | median)
  plain=$(printf '%s\n' "${plain_rates[@]}" | median)
  peak=$(printf '%s\n' "${peaks[@]}" | median)
  awk -v k="$kind" -v r="$rtc" -v w="$work" -v p="$plain" -v m="$peak" -v s=$SIZE -v sr="$sent_ratio" -v cr="$cpu_ratio" 'BEGIN {
    printf "dataserver %-10s uploadDoc %7.1f MiB/s, byte work alone %7.1f MiB/s, ratio %.2f (aim >= 0.9); ", k, r, w, r / w;
    printf "client part: until written %.2f, CPU %.2f; ", sr, cr;
    printf "plain POST %7.1f MiB/s (uploadDoc %.2f of it); ", p, r / p;
    printf "peak memory over start %.1f MiB = %.3f x file (aim <= 1.25)\n", m / 1024, m * 1024 / s }'
done
