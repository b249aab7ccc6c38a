#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the client and starts it.
# Arguments are passed to the client (e.g. -SSO, -noSSO, -onlySSO).
# With a deployment file (see README.md) the client starts against the real service; without one,
# against a demo service started on this computer for the client's lifetime (scripts/demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# The same places the client looks in, in the same order.
deployment_configured() {
    [ -n "${QUILLMERE_DEPLOYMENT:-}" ] && return 0
    local d dirs
    IFS=: read -r -a dirs <<<"${XDG_CONFIG_DIRS:-/etc/xdg}"
    for d in "${XDG_CONFIG_HOME:-$HOME/.config}" "${dirs[@]}"; do
        [ -n "$d" ] && [ -e "$d/quillmere-desktop/deployment.conf" ] && return 0
    done
    return 1
}

bash scripts/install-deps.sh
B=${QM_BUILD:-build}
if deployment_configured; then
    cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TESTS=OFF -DQM_BENCH=OFF >/dev/null
    cmake --build "$B" --parallel "$(nproc)" --target quillmere-desktop
    exec "$B/src/quillmere-desktop" "$@"
fi
# The demo's service side is made of the test peers.
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_TESTS=ON -DQM_BENCH=OFF >/dev/null
cmake --build "$B" --parallel "$(nproc)" --target quillmere-desktop admin_peer dataserver_peer tether_peer
exec bash scripts/demo.sh "$B" "$@"
