#!/usr/bin/env bash
# Prints the latency ratio of a blocking TWebFetch to a bare libcurl transfer, both over loopback TLS;
# with $QM_BENCH_SUMMARY set, appends its row to that file (see scripts/bench.sh).
set -euo pipefail
out=$(QT_QPA_PLATFORM=offscreen "$QM_BENCH_BUILD_DIR/bench/bench_webfetch" "${QM_BENCH_ROUNDS:-30}")
echo "$out"
if [ -n "${QM_BENCH_SUMMARY:-}" ]; then
  sed -n 's/^webfetch: bare libcurl \([0-9.]*\) ms .*TWebFetch \([0-9.]*\) ms .*ratio \([0-9.]*\)$/\2 \1 \3/p' <<<"$out" |
    awk '{ printf "blocking web fetch, loopback TLS (ms)|%s|bare libcurl %s|%s|1.3|%s\n", $1, $2, $3, ($3 <= 1.3) ? "yes" : "no" }' >>"$QM_BENCH_SUMMARY"
fi
