#!/usr/bin/env bash
# Builds an optimised tree and runs every benchmark script bench/*.sh, each of which prints ratios
# against a baseline measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
B=${QM_BENCH_BUILD:-build-bench}
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_TESTS=OFF -DQM_BENCH=ON >/dev/null
cmake --build "$B" --parallel "$(nproc)"
export QM_BENCH_BUILD_DIR=$PWD/$B
shopt -s nullglob
for s in bench/*.sh; do echo "== $s"; bash "$s"; done
