#!/usr/bin/env bash
# Changes each integer constant of the drivers' platform-input headers and
# tables by one, rebuilds the host tests, runs them, and lists the changes no
# test notices. Slow (every mutant is a rebuild and a test run); not part of
# scripts/test.sh. Usage: scripts/mutate-constants.sh [--jobs N] [--list] [FOLDER...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
exec python3 scripts/mutate_constants.py "$@"
