#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the client and starts it.
# Arguments are passed to the client (e.g. -SSO, -noSSO, -onlySSO).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
B=${QM_BUILD:-build}
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TESTS=OFF -DQM_BENCH=OFF >/dev/null
cmake --build "$B" --parallel "$(nproc)" --target quillmere-desktop
exec "$B/src/quillmere-desktop" "$@"
