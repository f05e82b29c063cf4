#!/usr/bin/env bash
# Builds the simulator and boots the simulated platform; arguments go to
# platform-sim (default: the default scenario, which loads every driver).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target platform-sim >/dev/null
exec build/tools/platform-sim "$@"
