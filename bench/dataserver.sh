#!/usr/bin/env bash
# uploadDoc of a 64 MiB file to the test data server on loopback (compressed, encrypted, one
# session), as a drop sends it, against the protocol's mandatory byte work alone (the call
# compressed at level 1, then encrypted, in memory, no network), in the same run; a plain HTTP POST
# of the same bytes to a local server stays in the output as context. Three kinds of file: random
# bytes (does not compress), text that repeats, and text that compresses as documents do.
#
# Two figures per file, both as throughput ratios to the byte work (higher is better), medians of
# QM_BENCH_RUNS (default 7) alternating runs, each ratio taken within one run:
#   client   the byte work's time over the upload's time until the request's last byte was handed
#            to the socket. This is the upload path's own figure, and the one the aim (>= 0.9) is
#            judged on: the body's length goes in the request's head, so nothing can be sent
#            before the body is compressed and encrypted; what follows the last byte is the
#            server's part.
#   round    the same until the data server's answer: it holds, after the client's part, the
#            data server peer decrypting, inflating and parsing the call on the same cores. The
#            receiver's decoding of the same body alone is printed beside it.
# A random file does not compress: the upload sees that from samples and only encrypts, while
# the byte work as defined runs a full compression pass that comes to nothing. Its aim is judged
# against the cipher alone over the call, the work such a body really needs (the ratio to the
# byte work as defined is printed as context). Its body is streamed: encrypted while it is sent
# and decrypted by the peer while it arrives, so on a machine with two cores the client's figure
# also holds the peer's decrypting, which runs at the cipher's pace beside it.
# Also: the upload's peak memory over the process's size before it (aim <= 1.25x the file) and
# the baseline's CPU time over the upload process's CPU time (all its threads), which a loaded
# machine disturbs less than the times do.
# With $QM_BENCH_SUMMARY set, appends its rows to that file (see scripts/bench.sh).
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
summary() { [ -n "${QM_BENCH_SUMMARY:-}" ] && echo "$*" >>"$QM_BENCH_SUMMARY" || true; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
med() { printf '%s\n' "$@" | median; }
echo "dataserver: load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for kind in random.bin text.txt prose.txt; do
  client=(); round=(); cipher=(); defined=(); cpu=(); plain=(); peaks=(); decode=(); ws=(); ss=(); rs=()
  for run in $(seq "$RUNS"); do
    # Alternating which goes first, so neither always meets a warmer or a cooler machine.
    if ((run % 2)); then
      r=$(rtc_run "$T/$kind"); w=$(work_run "$T/$kind"); p=$(plain_run "$T/$kind")
    else
      p=$(plain_run "$T/$kind"); w=$(work_run "$T/$kind"); r=$(rtc_run "$T/$kind")
    fi
    work_s=$(field seconds "$w"); sent_s=$(field sent_s "$r"); rtc_s=$(field seconds "$r")
    # The random file's byte work, as it really is for a body that does not compress: the cipher.
    [ "$kind" = random.bin ] && base_s=$(field cipher_only_s "$w") || base_s=$work_s
    ws+=("$base_s"); ss+=("$sent_s"); rs+=("$rtc_s")
    client+=("$(div "$base_s" "$sent_s")"); round+=("$(div "$base_s" "$rtc_s")")
    cipher+=("$(div "$(field cipher_only_s "$w")" "$sent_s")")
    defined+=("$(div "$work_s" "$sent_s")")
    [ "$kind" = random.bin ] && base_cpu=$(field cipher_cpu_s "$w") || base_cpu=$(field cpu_s "$w")
    cpu+=("$(div "$base_cpu" "$(field cpu_s "$r")")")
    plain+=("$(div "$(field seconds "$p")" "$rtc_s")")
    decode+=("$(field decode_s "$w")")
    peaks+=("$(($(field peak_rss_kib "$r") - $(field rss_before_kib "$r")))")
  done
  c=$(med "${client[@]}"); rt=$(med "${round[@]}"); peak=$(med "${peaks[@]}")
  base="byte work (compress, then encrypt)"
  [ "$kind" = random.bin ] && base="cipher alone (no compressed form)"
  awk -v k="$kind" -v c="$c" -v cs="$(printf '%s\n' "${client[@]}" | spread)" -v rt="$rt" \
    -v rts="$(printf '%s\n' "${round[@]}" | spread)" -v w="$(med "${ws[@]}")" -v sn="$(med "${ss[@]}")" \
    -v r="$(med "${rs[@]}")" -v d="$(med "${decode[@]}")" -v ci="$(med "${cipher[@]}")" -v bw="$(med "${defined[@]}")" \
    -v cpu="$(med "${cpu[@]}")" -v pl="$(med "${plain[@]}")" -v m="$peak" -v s=$SIZE -v n="$RUNS" -v base="$base" 'BEGIN {
    printf "dataserver %-10s baseline: %s %.3f s\n", k, base, w;
    printf "  client  (until the last byte is written, %.3f s): %.2f of the baseline (%s), aim >= 0.9: %s\n", sn, c, cs, (c >= 0.9) ? "holds" : "DOES NOT HOLD";
    printf "  round   (until the answer, %.3f s): %.2f of the baseline (%s); the receiver decoding the same body alone takes %.3f s\n", r, rt, rts, d;
    printf "  context: client vs the byte work (compress, then encrypt) %.2f, vs the cipher alone %.2f; CPU, baseline / the upload process %.2f; uploadDoc %.2f of a plain POST\n", bw, ci, cpu, pl;
    printf "  peak memory over start %.1f MiB = %.3f x file (aim <= 1.25: %s); medians of %d alternating runs\n", m / 1024, m * 1024 / s, (m * 1024 / s <= 1.25) ? "holds" : "DOES NOT HOLD", n }'
  # Summary rows as times (ours / baseline, lower is better): throughput >= 0.9 is time <= 1.11.
  t=$(div 1 "$c"); tr=$(div 1 "$rt")
  summary "upload $kind, client until written (ratio of times)|$t|$base|$t|1.11|$(awk -v t="$t" 'BEGIN { print t <= 1.11 ? "yes" : "no" }')"
  summary "upload $kind, round trip incl. peer (context)|$tr|$base|$tr|-|-"
  summary "upload $kind, peak memory over start (x file)|$(div "$peak" $((SIZE / 1024)))|file 64 MiB|$(div "$peak" $((SIZE / 1024)))|1.25|$(awk -v m="$peak" -v s=$((SIZE / 1024)) 'BEGIN { print m / s <= 1.25 ? "yes" : "no" }')"
done
echo "dataserver: load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores (the upload and the peer share them)"
