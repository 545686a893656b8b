#!/usr/bin/env bash
# Reads the includes of every source below a tree and fails on any that crosses the folder
# boundaries of the layout: the library (frame/ store/ send/ listeners/ engine/ content/)
# reaches the platform only through its public headers and the other library folders only as
# its row allows; the platform's layers look down only (ce, then mapi, then device); tools use
# the public header and the device. Standard headers (<name> without a folder) are always
# allowed; other angle includes (<sys/...>, <gtest/...>) are allowed outside the library only.
#   check_includes.sh ROOT        check the tree at ROOT
#   check_includes.sh --self-test show that each kind of crossing is caught
set -euo pipefail

# The platform's public headers: what the library may include of it. Administration
# (*_admin.h, admin.h), test controls (testing.h) and internals are never among them.
public_platform="platform/ce/types.h platform/ce/kernel.h platform/ce/runtime.h
  platform/ce/com.h platform/ce/messages.h platform/ce/registry.h platform/ce/loader.h
  platform/ce/state_query.h platform/ce/sync_signals.h
  platform/mapi/mapi.h platform/mapi/tags.h platform/mapi/msg_status.h"

# Per folder, what it may include besides itself, the public header and standard headers.
# "platform" stands for the public platform headers above; a name ending in "/" a whole folder.
allowed() {
  case $1 in
    frame) echo "platform store/" ;;
    store) echo "platform frame/transport_state.h" ;;
    send) echo "platform store/ frame/" ;;
    content) echo "platform store/ frame/" ;;
    listeners)
      echo "platform store/ frame/ engine/incoming_message.h engine/record_queue.h" \
        "engine/engine_start.h" ;;
    engine) echo "platform frame/ store/ send/ listeners/ content/" ;;
    platform/ce) echo "" ;;
    platform/mapi) echo "platform/ce/" ;;
    platform/device) echo "platform/mapi/ platform/ce/" ;;
    platform/mailserver) echo "platform/device/ platform/mapi/ platform/ce/" ;;
    tools) echo "platform/device/ platform/mailserver/ platform/ce/kernel.h" ;;
  esac
}
library="frame store send listeners engine content"
checked="$library platform/ce platform/mapi platform/device platform/mailserver tools"

is_library() { [[ " $library " == *" $1 "* ]]; }

# Echoes "file: include" for every include the folder's row does not allow.
check_folder() {
  local root=$1 folder=$2 file line target ok rule
  [ -d "$root/$folder" ] || return 0
  local rules
  rules=$(allowed "$folder")
  rules=${rules//platform /$public_platform }
  [ "$rules" = platform ] && rules=$public_platform
  while IFS= read -r file; do
    while IFS= read -r line; do
      if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<([^>]+)\> ]]; then
        target=${BASH_REMATCH[1]}
        if [[ $target == */* ]] && is_library "$folder"; then echo "${file#"$root"/}: <$target>"; fi
        continue
      fi
      [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
      target=${BASH_REMATCH[1]}
      # The public header, the folder's own files and files beside the source.
      [[ $target == tarnmail.h || $target == "$folder"/* || $target != */* ]] && continue
      ok=0
      for rule in $rules; do
        if [[ $rule == */ && $target == "$rule"* ]] || [[ $target == "$rule" ]]; then
          ok=1
          break
        fi
      done
      [ $ok = 1 ] || echo "${file#"$root"/}: \"$target\""
    done <"$file"
  done < <(find "$root/$folder" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cc' -o -name '*.c' \) | sort)
}

check_tree() {
  local root=$1 folder
  for folder in $checked; do check_folder "$root" "$folder"; done
}

if [ "${1:-}" = --self-test ]; then
  tree=$(mktemp -d)
  trap 'rm -rf "$tree"' EXIT
  mkdir -p "$tree"/{frame,store,listeners,content,engine,platform/ce,platform/mapi,tools}
  # One crossing per line: file, include. Each must be reported.
  crossings=(
    'frame/a.cc "listeners/listener_registry.h"'
    'listeners/a.cc "engine/notification_engine.h"'
    'content/a.cc "engine/incoming_message.h"'
    'store/a.cc "frame/allocation.h"'
    'engine/a.cc "platform/mapi/admin.h"'
    'engine/b.cc "platform/ce/testing.h"'
    'frame/b.cc "platform/ce/registry_admin.h"'
    'content/b.cc "platform/mapi/store_model.h"'
    'content/c.cc "platform/device/incoming_mail.h"'
    'engine/c.cc <gmime/gmime.h>'
    'platform/ce/a.cc "platform/mapi/mapi.h"'
    'platform/mapi/a.cc "platform/device/simulated_device.h"'
    'tools/a.cc "engine/notification_engine.h"'
  )
  for c in "${crossings[@]}"; do
    file=${c%% *}
    echo "#include ${c#* }" >>"$tree/$file"
  done
  # And what is allowed must pass.
  printf '#include "frame/a.h"\n#include "store/lock_guard.h"\n#include <cstdint>\n' >"$tree/frame/c.cc"
  printf '#include "engine/engine_start.h"\n#include "tarnmail.h"\n' >"$tree/listeners/b.cc"
  printf '#include "platform/mapi/msg_status.h"\n#include "content/x.h"\n' >"$tree/content/d.cc"
  printf '#include "platform/ce/kernel.h"\n#include <sys/mman.h>\n' >"$tree/platform/mapi/b.cc"
  found=$(check_tree "$tree")
  status=0
  for c in "${crossings[@]}"; do
    if ! grep -qF "${c%% *}: ${c#* }" <<<"$found"; then
      echo "not caught: $c"
      status=1
    fi
  done
  reported=$(grep -c . <<<"$found" || true)
  if [ "$reported" != "${#crossings[@]}" ]; then
    echo "reported $reported crossings, expected ${#crossings[@]}:"
    echo "$found"
    status=1
  fi
  [ $status = 0 ] && echo "include check: all ${#crossings[@]} crossings caught, allowed includes pass"
  exit $status
fi

root=${1:-.}
found=$(check_tree "$root")
if [ -n "$found" ]; then
  echo "includes across the folder boundaries:"
  echo "$found"
  exit 1
fi
echo "include check: every include of $checked stays inside its row"
