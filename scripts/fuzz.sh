#!/usr/bin/env bash
# Builds every fuzz target with clang and runs each for a bounded time (QM_FUZZ_SECONDS, default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
B=${QM_FUZZ_BUILD:-build-fuzz}
SECS=${QM_FUZZ_SECONDS:-20}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$B" -G Ninja -DQM_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=$(for f in fuzz/fuzz_*.cpp; do basename "$f" .cpp; done)
# shellcheck disable=SC2086
cmake --build "$B" --parallel "$(nproc)" --target $targets
shopt -s nullglob
failed=0; ran=0
for name in $targets; do
  t=$B/fuzz/$name
  seeds=fuzz/corpus/${name#fuzz_}
  scratch=$B/corpus/$name; mkdir -p "$scratch" "$B/artifacts"
  args=("$scratch"); [ -d "$seeds" ] && args+=("$seeds")
  echo "fuzz: $name for ${SECS}s"
  if QT_QPA_PLATFORM=offscreen "$t" -max_total_time="$SECS" -print_final_stats=0 \
      -artifact_prefix="$B/artifacts/$name-" "${args[@]}" >"$B/$name.log" 2>&1; then
    ran=$((ran+1))
  else
    echo "fuzz: $name FAILED (log: $B/$name.log)"; tail -40 "$B/$name.log"; failed=$((failed+1))
  fi
done
echo "fuzz: $ran passed, $failed failed"
[ "$failed" -eq 0 ]
