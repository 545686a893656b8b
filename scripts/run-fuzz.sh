#!/usr/bin/env bash
# Builds the libFuzzer targets (ASan+UBSan, build/fuzz) and runs each of them.
#   scripts/run-fuzz.sh           long runs: FUZZ_SECONDS (default 60) per target, growing a
#                                 working corpus in build/fuzz/corpus/<target>
#   scripts/run-fuzz.sh --check   for make test: each target over its committed corpus, then a
#                                 short run of FUZZ_CHECK_SECONDS (default 10)
# A fault leaves its input in build/fuzz/artifacts/. Targets: fuzz/<name>_fuzz.cc, seeds in
# fuzz/corpus/<name>/, an optional dictionary fuzz/<name>.dict. Extra arguments name targets.
set -uo pipefail
cd "$(dirname "$0")/.."

mode=long
if [ "${1:-}" = "--check" ]; then
  mode=check
  shift
fi
jobs=$(nproc)

cmake --preset fuzz >/dev/null || exit 1
cmake --build build/fuzz --target fuzz_targets -j "$jobs" >/dev/null ||
  { cmake --build build/fuzz --target fuzz_targets -j 1; exit 1; }

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in fuzz/*_fuzz.cc; do
    n=$(basename "$f" .cc)
    targets+=("${n%_fuzz}")
  done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p build/fuzz/artifacts build/fuzz/logs
passed=0
failed=0
report=()

# Runs the fuzzer with the given arguments, logging to $log; echoes the executions made.
run() {
  local bin=$1 log=$2
  shift 2
  "$bin" -print_final_stats=1 -timeout=25 -artifact_prefix="build/fuzz/artifacts/$name-" \
    "${dict[@]}" "$@" >"$log" 2>&1
  local rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  return $rc
}

for name in "${targets[@]}"; do
  bin=build/fuzz/fuzz/${name}_fuzz
  seeds=fuzz/corpus/$name
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  mkdir -p "$seeds"
  if [ ! -x "$bin" ]; then
    report+=("FAIL $name: no binary $bin")
    failed=$((failed + 1))
    continue
  fi
  if [ "$mode" = check ]; then
    seconds=${FUZZ_CHECK_SECONDS:-10}
    inputs=$(find "$seeds" -type f | wc -l)
    log=build/fuzz/logs/$name-corpus.log
    if ! run "$bin" "$log" -runs=0 "$seeds"; then
      report+=("FAIL $name: corpus replay ($inputs inputs), see $log")
      failed=$((failed + 1))
      tail -30 "$log"
      continue
    fi
    scratch=$(mktemp -d)
    log=build/fuzz/logs/$name-short.log
    if ! run "$bin" "$log" -max_total_time="$seconds" "$scratch" "$seeds"; then
      report+=("FAIL $name: ${seconds} s run, see $log (input in build/fuzz/artifacts)")
      failed=$((failed + 1))
      tail -30 "$log"
    else
      report+=("ok   $name: $inputs corpus inputs, ${execs:-?} executions in ${seconds} s")
      passed=$((passed + 1))
    fi
    rm -rf "$scratch"
  else
    seconds=${FUZZ_SECONDS:-60}
    work=build/fuzz/corpus/$name
    mkdir -p "$work"
    log=build/fuzz/logs/$name-long.log
    echo "fuzzing $name for ${seconds} s ..."
    if ! run "$bin" "$log" -max_total_time="$seconds" "$work" "$seeds"; then
      report+=("FAIL $name: see $log (input in build/fuzz/artifacts)")
      failed=$((failed + 1))
      tail -30 "$log"
    else
      report+=("ok   $name: ${execs:-?} executions in ${seconds} s, corpus $(find "$work" -type f | wc -l)")
      passed=$((passed + 1))
    fi
  fi
done

echo
echo "fuzz ($mode, ASan+UBSan):"
printf '  %s\n' "${report[@]}"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
