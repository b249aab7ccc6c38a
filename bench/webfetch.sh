#!/usr/bin/env bash
# Prints the latency ratio of a blocking TWebFetch to a bare libcurl transfer, both over loopback TLS.
set -euo pipefail
QT_QPA_PLATFORM=offscreen "$QM_BENCH_BUILD_DIR/bench/bench_webfetch" "${QM_BENCH_ROUNDS:-30}"
