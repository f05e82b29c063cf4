#!/bin/sh
# One smoke run of a fuzz target: RUNS executions from its seed corpus, new
# entries into a fresh scratch folder (the seeds stay as they are), any
# finding fails the run. Usage: smoke.sh TARGET RUNS SEEDS SCRATCH [DICT]
set -eu
target=$1 runs=$2 seeds=$3 scratch=$4
rm -rf "$scratch"
mkdir -p "$scratch"
set -- -runs="$runs" -seed=1 -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$scratch/" -print_final_stats=1 ${5:+-dict="$5"}
exec "$target" "$@" "$scratch" "$seeds"
