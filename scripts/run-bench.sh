#!/usr/bin/env bash
# Runs the benchmarks of the release build (make bench builds it first): every figure beside
# its baseline in one run, the median of BENCH_REPETITIONS (default 3) repetitions each. Prints
# the benchmarks, then the table of figures, and writes build/bench-results.json. Extra
# arguments go to Google Benchmark (e.g. --benchmark_filter=qp_decode).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/release/bench/tarnmail_bench
if [ ! -x "$bin" ]; then
  echo "no $bin: build the release preset first (make bench)" >&2
  exit 1
fi
exec "$bin" --benchmark_repetitions="${BENCH_REPETITIONS:-3}" \
  --benchmark_report_aggregates_only=true --benchmark_color=false \
  --figures_out=build/bench-results.json "$@"
