#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz for N executions each (default 10
# million) on all the machine's cores, each from its seed corpus in the tree.
# A target's executions are cut into runs of at most half a million; the runs of
# all targets share the cores, so a slow target gets the cores the fast ones
# leave, and the runs of one target share its corpus. New corpus entries and
# findings stay in build-fuzz/ (build-fuzz/fuzz-corpus/TARGET,
# build-fuzz/fuzz-findings/TARGET); the seeds in the tree are never written.
# --max-time ends the whole soak after that many seconds. Prints a table per
# target: executions, executions per second of one process, coverage (edges)
# and findings. Exit status 1 when any target found something.
#
#   scripts/fuzz.sh [--execs N] [--max-time SECONDS] [--jobs J] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

execs=10000000
max_time=0
jobs=$(nproc)
run_size=500000
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --execs) execs=$2; shift 2 ;;
    --max-time) max_time=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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

# One line per run: target, run number, executions. The targets take turns,
# so that every target moves on at once and the slow ones do not all come last.
runs_list() {
  local t k=0 more=1 left
  while [ "$more" -eq 1 ]; do
    more=0 k=$((k + 1))
    for t in "${targets[@]}"; do
      left=$((execs - (k - 1) * run_size))
      [ "$left" -gt 0 ] || continue
      more=1
      echo "$t $k $((left < run_size ? left : run_size))"
    done
  done
}

# A run's log is build-fuzz/fuzz-findings/TARGET.RUN.log. With --max-time, a
# run gets what is left of the soak's time and one that starts after it ends
# does not run.
run_one() {
  local t=$1 k=$2 n=$3 time_arg="" corpus="$build/fuzz-corpus/$1" findings="$build/fuzz-findings/$1" dict=""
  if [ "$deadline" -gt 0 ]; then
    local left=$((deadline - $(date +%s)))
    [ "$left" -gt 0 ] || return 0
    time_arg="-max_total_time=$left"
  fi
  [ -f "tests/fuzz/dict/$t.dict" ] && dict="-dict=tests/fuzz/dict/$t.dict"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$bin/$t" -runs="$n" $time_arg -max_len=8192 -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" $dict "$corpus" "tests/fuzz/corpus/$t" \
    >"$build/fuzz-findings/$t.$k.log" 2>&1 || true
}
export -f run_one
deadline=0
[ "$max_time" -gt 0 ] && deadline=$(( $(date +%s) + max_time ))
export build bin deadline

mkdir -p "$build/fuzz-findings"
started=$build/fuzz-findings/.started
touch "$started"
for t in "${targets[@]}"; do
  mkdir -p "$build/fuzz-corpus/$t" "$build/fuzz-findings/$t"
  rm -f "$build/fuzz-findings/$t".*.log
done
begin=$(date +%s)
runs_list | xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' run

# Sums over a target's runs. A run that ended without its statistics crashed,
# and counts as a finding even when it left no input behind.
found=0 made=0
printf '%-22s %12s %10s %8s %9s\n' target executions exec/s edges findings
for t in "${targets[@]}"; do
  total=0 seconds=0 edges=0 crashed=0
  for log in "$build/fuzz-findings/$t".*.log; do
    [ -f "$log" ] || continue
    made=$((made + 1))
    units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    if [ -z "$units" ]; then crashed=1; continue; fi
    total=$((total + units))
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    [ "${rate:-0}" -gt 0 ] && seconds=$(awk -v s="$seconds" -v u="$units" -v r="$rate" 'BEGIN { print s + u / r }')
    e=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
    [ "${e:-0}" -gt "$edges" ] && edges=$e
  done
  n=$(find "$build/fuzz-findings/$t" -type f -newer "$started" | wc -l)
  [ "$crashed" -eq 1 ] && [ "$n" -eq 0 ] && n=1
  [ "$n" -gt 0 ] && found=1
  rate=$(awk -v t="$total" -v s="$seconds" 'BEGIN { if (s > 0) printf "%d", t / s; else print "-" }')
  printf '%-22s %12s %10s %8s %9s\n' "$t" "$total" "$rate" "$edges" "$n"
done
echo "$made runs on $jobs cores in $(( ($(date +%s) - begin) / 60 )) min"
if [ "$found" -ne 0 ]; then
  echo "findings: see $build/fuzz-findings/ (each target's log and inputs)"
  exit 1
fi
