#!/usr/bin/env bash
# Runs the benchmarks of the release build (make bench builds it first): every figure beside
# its baseline in one run, the median of BENCH_REPETITIONS (default 5) repetitions each, the
# repetitions of all benchmarks interleaved in random order so that a busy moment of the
# machine does not fall on one side of a comparison only. Prints
# the benchmarks, then the table of figures, and writes build/bench-results.json. Extra
# arguments go to Google Benchmark (e.g. --benchmark_filter=qp_decode).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/release/bench/tarnmail_bench
if [ ! -x "$bin" ]; then
  echo "no $bin: build the release preset first (make bench)" >&2
  exit 1
fi
"$bin" --benchmark_repetitions="${BENCH_REPETITIONS:-5}" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_color=false \
  --figures_out=build/bench-results.json "$@"
# Through a real mail server (skipped with a line where the servers cannot start).
scripts/mail-server-bench.sh
# Many devices: 8 processes in pairs through one real mail server; its figures join the JSON.
if [ -x build/release/bench/tarnmail_mail_load ]; then
  build/release/bench/tarnmail_mail_load build/bench-results.json || echo "mail load run: FAILED"
else
  echo "mail load run skipped: no build/release/bench/tarnmail_mail_load (needs libetpan)"
fi
