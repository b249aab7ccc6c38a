#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy (likely-bug checks only) over every source
# file under src/, using the compile commands of a configured build tree. Fails on any finding.
# Usage: scripts/clang-tidy.sh BUILD_DIR
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
build=$(realpath "${1:?usage: scripts/clang-tidy.sh BUILD_DIR}")
if [[ ! -f $build/compile_commands.json ]]; then
  echo "no compile_commands.json in $build (configure it first)" >&2
  exit 2
fi
runner=$(command -v run-clang-tidy || command -v run-clang-tidy-14 || true)
if [[ -z $runner ]]; then
  echo "run-clang-tidy not found (package clang-tidy)" >&2
  exit 2
fi
# Only our own sources: generated files (moc, the version record) live in the build tree.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
nice "$runner" -quiet -p "$build" -j "$(nproc)" "^$root/src/" >"$log" 2>&1 || status=$?
grep -v -E '^clang-tidy(-[0-9]+)? |^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter=|^Running clang-tidy|^$' "$log" || true
if [[ $status -eq 0 ]]; then
  echo "clang-tidy: no findings"
fi
exit $status
