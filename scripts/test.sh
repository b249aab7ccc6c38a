#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds with ASan/UBSan and runs the whole test
# suite, then the fuzz targets for a bounded time. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
B=${QM_TEST_BUILD:-build-test}
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQM_SANITIZE=ON -DQM_BENCH=ON -DQM_CLANG_TIDY=ON
cmake --build "$B" --parallel "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/support/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
if ! ctest --test-dir "$B" --output-on-failure --timeout 600 -j1 2>&1 | tee "$B/ctest.log"; then
    # The remote desktop servers and windows of some tests share one machine with everything else:
    # a test that failed is run once more on its own, and named as flaky when it then passes, so
    # that the report shows it. A test that fails twice fails the run.
    echo "test: running the failed tests once more"
    if ctest --test-dir "$B" --output-on-failure --timeout 600 -j1 --rerun-failed 2>&1 | tee "$B/ctest-rerun.log"; then
        echo "test: FLAKY (failed once, passed on the second run):"
        grep -E '^\s+[0-9]+ - .* \(Failed|Timeout|SEGFAULT|Subprocess' "$B/ctest.log" || true
    else
        status=1
    fi
fi
# A skipped test tested nothing: it fails the run unless QM_TEST_ALLOW_SKIP=1 says this machine
# cannot run it.
if grep -E '^\s+[0-9]+ - .* \(Skipped\)$' "$B/ctest.log" >"$B/ctest-skipped.log"; then
    if [ "${QM_TEST_ALLOW_SKIP:-0}" = 1 ]; then
        echo "test: skipped, allowed by QM_TEST_ALLOW_SKIP=1:"
        cat "$B/ctest-skipped.log"
    else
        echo "test: FAILED: skipped tests (QM_TEST_ALLOW_SKIP=1 allows them on a machine that cannot run them):"
        cat "$B/ctest-skipped.log"
        status=1
    fi
fi
bash scripts/fuzz.sh || status=1
exit $status
