#!/usr/bin/env bash
# Builds examples/send_to_self.c against the installed prefix, the way an application would
# (pkgconfig: a compiler line from pkg-config; cmake: find_package(tarnmail)), and runs it.
set -euo pipefail
way=$1 prefix=$2 libdir=$3 examples=$4 work=$5 cc=$6 flags=${7:-}
rm -rf "$work"
mkdir -p "$work"
case "$way" in
  pkgconfig)
    export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
    # shellcheck disable=SC2046,SC2086
    "$cc" $flags -std=c11 -Wall -Wextra -Werror -pedantic "$examples/send_to_self.c" \
      $(pkg-config --cflags --libs tarnmail) -Wl,-rpath,"$(pkg-config --variable=libdir tarnmail)" \
      -o "$work/send_to_self"
    program=$work/send_to_self
    ;;
  cmake)
    cmake -S "$examples" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
      -DCMAKE_C_FLAGS="$flags -Wall -Wextra -Werror -pedantic" >/dev/null
    cmake --build "$work/build" >/dev/null
    program=$work/build/send_to_self
    ;;
  *) echo "unknown way $way"; exit 2 ;;
esac
# The installed library, not the build's: nothing but the prefix is on the program's path.
readelf -d "$program" | grep -q "Library runpath: \[$prefix/$libdir\]" ||
  { echo "example_$way: run path is not the prefix"; exit 1; }
output=$(timeout 120 "$program")
echo "$output"
expect() {
  grep -qxF -- "$1" <<<"$output" || { echo "example_$way: no line '$1'"; exit 1; }
}
expect 'sent in the body: yes'
expect 'sent as an attachment: yes'
expect 'arrived from device@localhost, subject "SM:1;CN=send-to-self;", in the body: #043f945bde8c4c49a0cbe15d35abf0a4#hello from the body#160d219e19fc456d87b41d34e93ddd35#'
expect 'arrived from device@localhost, subject "SM:2;CN=send-to-self;", as an attachment: hello from the attachment'
expect 'closed: both messages came back'
echo "example_$way: built against $prefix and ran"
