#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz for N executions each (default 10
# million), as many at once as the machine has cores, each from its seed
# corpus in the tree. New corpus entries and findings stay in build-fuzz/
# (build-fuzz/fuzz-corpus/TARGET, build-fuzz/fuzz-findings/TARGET); the seeds
# in the tree are never written. Prints a table per target: executions,
# executions per second, coverage (edges) and findings. Exit status 1 when
# any target found something.
#
#   scripts/fuzz.sh [--execs N] [--max-time SECONDS] [--jobs J] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

execs=10000000
max_time=0
jobs=$(nproc)
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --execs) execs=$2; shift 2 ;;
    --max-time) max_time=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

scripts/install-deps.sh
build=build-fuzz
CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFW_BUILD_IMAGES=OFF -DFW_FUZZ=ON >/dev/null
cmake --build "$build" -j"$jobs" --target fuzz_targets >/dev/null

bin="$build/tests/fuzz"
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$bin"/fuzz_*; do [ -x "$t" ] && [ -f "$t" ] && targets+=("$(basename "$t")"); done
fi
for t in "${targets[@]}"; do
  [ -x "$bin/$t" ] || { echo "fuzz.sh: no target $t (known: $(cd "$bin" && ls fuzz_* | tr '\n' ' '))" >&2; exit 2; }
done

run_one() {
  local t=$1 corpus="$build/fuzz-corpus/$1" findings="$build/fuzz-findings/$1" dict=""
  mkdir -p "$corpus" "$findings"
  [ -f "tests/fuzz/dict/$t.dict" ] && dict="-dict=tests/fuzz/dict/$t.dict"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$bin/$t" -runs="$execs" -max_total_time="$max_time" -max_len=8192 -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" $dict "$corpus" "tests/fuzz/corpus/$t" \
    >"$build/fuzz-findings/$t.log" 2>&1 || true
}
export -f run_one
export build bin execs max_time
mkdir -p "$build/fuzz-findings"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

found=0
printf '%-22s %12s %10s %8s %9s\n' target executions exec/s edges findings
for t in "${targets[@]}"; do
  log="$build/fuzz-findings/$t.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  edges=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  n=$(find "$build/fuzz-findings/$t" -type f | wc -l)
  if [ -z "$runs" ]; then n=$((n > 0 ? n : 1)); fi   # ended without its statistics: a crash
  [ "$n" -gt 0 ] && found=1
  printf '%-22s %12s %10s %8s %9s\n' "$t" "${runs:--}" "${rate:--}" "${edges:--}" "$n"
done
if [ "$found" -ne 0 ]; then
  echo "findings: see $build/fuzz-findings/ (each target's log and inputs)"
  exit 1
fi
