#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds with ASan/UBSan and runs the whole test
# suite, then the fuzz targets for a bounded time. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
B=${QM_TEST_BUILD:-build-test}
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_BENCH=ON
cmake --build "$B" --parallel "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/support/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
ctest --test-dir "$B" --output-on-failure --timeout 600 -j1 || status=1
bash scripts/fuzz.sh || status=1
exit $status
