#!/usr/bin/env bash
# Fails when any tracked C or C++ file differs from what clang-format makes of it.
set -euo pipefail
clang_format=$1
files=$(git ls-files '*.h' '*.cc' '*.c' 2>/dev/null || find . -path ./build -prune -o \( -name '*.h' -o -name '*.cc' -o -name '*.c' \) -print)
# shellcheck disable=SC2086
"$clang_format" --dry-run -Werror $files
echo "format: $(echo "$files" | wc -w) files follow .clang-format"
