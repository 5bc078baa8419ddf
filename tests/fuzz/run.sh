#!/usr/bin/env bash
# Runs the fuzz harnesses built in BUILD_DIR, each for SECONDS, at most PARALLEL
# at a time, and prints one summary line per harness. Exits non-zero when any
# harness found something (a crash, a broken property, a time-out, a leak) or
# could not run.
#
#   tests/fuzz/run.sh BUILD_DIR SECONDS PARALLEL [NAME...]
#
# Each harness NAME reads its committed seeds (tests/fuzz/corpus/NAME, past
# findings among them) and a corpus of its own in BUILD_DIR/fuzz/corpus/NAME
# that grows from run to run; tests/fuzz/NAME.dict is its dictionary and
# tests/fuzz/NAME.options holds extra libFuzzer flags. A finding is saved in
# BUILD_DIR/fuzz/findings/NAME/, its log in BUILD_DIR/fuzz/logs/NAME.log.
# FUZZ_ARGS adds flags to every harness (e.g. -runs=1000000).
set -uo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 BUILD_DIR SECONDS PARALLEL [NAME...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 2
seconds=$2
parallel=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in "$here"/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    names+=("$name")
  done
fi

# Readable stack traces: the symbolizer that comes with the compiler.
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
if [ -n "$compiler" ]; then
  compiler_dir=$(dirname "$(readlink -f "$(command -v "$compiler")")")
  [ -x "$compiler_dir/llvm-symbolizer" ] && export PATH="$compiler_dir:$PATH"
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

work="$build/fuzz"
mkdir -p "$work/logs" "$work/status"

run_one() {
  local name=$1
  local program="$build/fuzz_$name"
  local status="$work/status/$name"
  local log="$work/logs/$name.log"
  rm -f "$status"
  if [ ! -x "$program" ]; then
    echo "fuzz $name: FAILED: $program is not built" >"$status"
    return
  fi
  local corpus="$work/corpus/$name" findings="$work/findings/$name"
  mkdir -p "$corpus" "$findings"
  local seeds=()
  [ -d "$here/corpus/$name" ] && seeds=("$here/corpus/$name")
  local flags=(-max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 -timeout=10
               -artifact_prefix="$findings/")
  [ -f "$here/$name.dict" ] && flags+=(-dict="$here/$name.dict")
  if [ -f "$here/$name.options" ]; then
    # shellcheck disable=SC2207
    flags+=($(grep -v '^#' "$here/$name.options"))
  fi
  # shellcheck disable=SC2206
  flags+=(${FUZZ_ARGS:-})

  local started=$SECONDS rc
  "$program" "${flags[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1
  rc=$?
  local took=$((SECONDS - started))
  local inputs
  inputs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  local size
  size=$(find "$corpus" -type f | wc -l)
  if [ "$rc" -eq 0 ]; then
    echo "fuzz $name: ok, ${inputs:-?} inputs in ${took}s, corpus $size" >"$status"
  else
    local found
    found=$(find "$findings" -type f -newer "$log.start" 2>/dev/null | head -n 1)
    local what
    what=$(grep -m1 -E '^==[0-9]+==ERROR|^SUMMARY|runtime error|^fuzz property|ALARM|out-of-memory' "$log")
    echo "fuzz $name: FAILED (exit $rc) after ${inputs:-?} inputs: ${what:-see the log}" >"$status"
    echo "  log: $log" >>"$status"
    [ -n "$found" ] && echo "  input: $found" >>"$status"
  fi
}

failed=0
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
  touch "$work/logs/$name.log.start"
  run_one "$name" &
done
wait

for name in "${names[@]}"; do
  if [ -f "$work/status/$name" ]; then
    cat "$work/status/$name"
    grep -q '^fuzz [^:]*: ok' "$work/status/$name" || failed=1
  else
    echo "fuzz $name: FAILED: no result"
    failed=1
  fi
done
exit $failed
