#!/usr/bin/env bash
# Builds the simulator and boots the simulated platform; arguments go to
# platform-sim (default: the default scenario, which loads every driver).
# Runs from the caller's folder, so a description file may be given relative to it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target platform-sim >/dev/null
exec "$root/build/tools/platform-sim" "$@"
