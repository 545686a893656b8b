#!/usr/bin/env bash
# Every source of the library is compiled with -fno-exceptions: it throws nothing by
# construction. Reads the build's compile_commands.json (as CMake writes it: one "command"
# and one "file" line per entry).
#   check_no_exceptions.sh COMPILE_COMMANDS SOURCE_ROOT
set -euo pipefail
commands=$1
root=$(cd "$2" && pwd)
awk -v root="$root/" '
  /"command":/ { command = $0 }
  /"file":/ {
    file = $0
    sub(/.*"file": *"/, "", file)
    sub(/".*/, "", file)
    if (index(file, root) == 1) file = substr(file, length(root) + 1)
    if (file ~ /^(frame|store|send|listeners|engine|content)\//) {
      seen++
      if (command !~ / -fno-exceptions( |")/) missing = missing "\n  " file
    }
  }
  END {
    if (seen == 0) { print "no library sources in " FILENAME; exit 1 }
    if (missing != "") { print "compiled with exceptions:" missing; exit 1 }
    print "no-exceptions check: " seen " library compilations, all with -fno-exceptions"
  }' "$commands"
