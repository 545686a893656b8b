#!/usr/bin/env bash
# make coverage: builds with gcc's coverage counters in build/coverage (no other build is
# touched), runs the whole ctest suite there from zeroed counters, and prints line and branch
# coverage per folder with gcovr: the library's folders and their total, then the platform's
# and the tools'. The per-file detail goes to build/coverage/html/index.html.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
build=build/coverage

cmake --preset coverage >/dev/null || exit 1
cmake --build --preset coverage -j "$jobs" >/dev/null || { cmake --build --preset coverage -j 1; exit 1; }
find "$build" -name '*.gcda' -delete
ctest --preset coverage -j "$jobs" --output-on-failure >"$build/ctest.log" 2>&1
tests=$?
grep -E "tests passed|Total Test time|^[[:space:]]+[0-9]+ - " "$build/ctest.log"

mkdir -p "$build/html"
# Exception edges the compiler adds and branches it proves unreachable are no decisions of
# the code's own, so they are left out of the branch figures.
gcovr --root . --object-directory "$build" -j "$jobs" \
  --filter '(frame|store|send|listeners|engine|content|platform|tools)/' \
  --exclude-throw-branches --exclude-unreachable-branches \
  --json-summary "$build/coverage-summary.json" \
  --html-details "$build/html/index.html" >"$build/gcovr.log" 2>&1 ||
  { cat "$build/gcovr.log"; exit 1; }

python3 - "$build/coverage-summary.json" <<'PY'
import json, sys
from collections import OrderedDict

library = ["frame", "store", "send", "listeners", "engine", "content"]
others = ["platform/ce", "platform/mapi", "platform/device", "tools"]
totals = OrderedDict((f, [0, 0, 0, 0]) for f in library + others)
for entry in json.load(open(sys.argv[1]))["files"]:
    name = entry["filename"]
    folder = next((f for f in totals if name.startswith(f + "/")), None)
    if folder is None:
        continue
    t = totals[folder]
    t[0] += entry["line_covered"]; t[1] += entry["line_total"]
    t[2] += entry["branch_covered"]; t[3] += entry["branch_total"]

def row(name, t):
    pct = lambda a, b: f"{100.0 * a / b:5.1f} %" if b else "    - "
    print(f"  {name:<17} {pct(t[0], t[1])} {t[0]:>6}/{t[1]:<6}  {pct(t[2], t[3])} {t[2]:>6}/{t[3]:<6}")

print(f"\n  {'folder':<17} {'lines':<21} {'branches'}")
whole = [0, 0, 0, 0]
for f in library:
    row(f + "/", totals[f])
    whole = [a + b for a, b in zip(whole, totals[f])]
row("library", whole)
print()
for f in others:
    row(f + "/", totals[f])
PY
echo "  (per file: $build/html/index.html)"
exit $tests
