#!/usr/bin/env bash
# The tether client's cost per command: round trips through TTetherClient against bare sockets.
set -euo pipefail
"$QM_BENCH_BUILD_DIR/bench/bench_tether" "${QM_BENCH_TETHER_ROUNDS:-20000}"
