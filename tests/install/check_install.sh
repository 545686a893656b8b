#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what is there: the versioned shared objects
# with their SONAMEs and run paths, the header, the tool with its manual page, tarnmail.pc and
# the CMake package; the installed library's exports; the installed tool runs from the prefix.
set -euo pipefail
build=$1 prefix=$2 libdir=$3 source=$4 version=$5
major=${version%%.*}
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install: $*"; exit 1; }
lib=$prefix/$libdir
for f in "$lib/libtarnmail.so.$version" "$lib/libtarnplatform.so.$version" \
         "$prefix/bin/tarnmail-sim" "$prefix/share/man/man1/tarnmail-sim.1" \
         "$prefix/share/man/man3/tarnmail.3" \
         "$lib/pkgconfig/tarnmail.pc" "$lib/cmake/tarnmail/tarnmailConfig.cmake" \
         "$lib/cmake/tarnmail/tarnmailConfigVersion.cmake" \
         "$lib/cmake/tarnmail/tarnmailTargets.cmake"; do
  [ -f "$f" ] || fail "missing $f"
done
cmp -s "$prefix/include/tarnmail.h" "$source/include/tarnmail.h" || fail "tarnmail.h differs"
for name in tarnmail tarnplatform; do
  [ "$(readlink "$lib/lib$name.so")" = "lib$name.so.$major" ] || fail "lib$name.so link"
  [ "$(readlink "$lib/lib$name.so.$major")" = "lib$name.so.$version" ] || fail "lib$name.so.$major link"
  soname=$(readelf -d "$lib/lib$name.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$name.so.$major" ] || fail "lib$name SONAME is '$soname'"
done
# Nothing installed may still look into the build folder for its libraries.
for f in "$lib/libtarnmail.so.$version" "$prefix/bin/tarnmail-sim" $(ls "$prefix/bin/tarnmail-echo" 2>/dev/null); do
  runpath=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  case "$runpath" in *"$build"*|"") fail "$f has run path '$runpath'" ;; esac
done
"$source/tests/exports/check_exports.sh" "$lib/libtarnmail.so.$version" "$source/cmake/tarnmail.map"

export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion tarnmail)" = "$version" ] || fail "pkg-config version"
[ "$(pkg-config --variable=libdir tarnmail)" = "$lib" ] || fail "pkg-config libdir"
[ "$(pkg-config --cflags tarnmail | xargs)" = "-I$prefix/include" ] || fail "pkg-config cflags"
if command -v man >/dev/null; then
  man -l "$prefix/share/man/man1/tarnmail-sim.1" 2>/dev/null | grep -q -- '--json' ||
    fail "the manual page does not render or lacks --json"
fi
# Every option --help names has its entry in the manual page, for each tool installed
# (tarnmail-echo only where the real-mail-server backend is built).
for tool in tarnmail-sim tarnmail-echo; do
  [ -x "$prefix/bin/$tool" ] || { [ $tool = tarnmail-echo ] && continue; fail "no $tool"; }
  [ -f "$prefix/share/man/man1/$tool.1" ] || fail "missing $tool.1"
  for option in $("$prefix/bin/$tool" --help | grep -oE -- '--[a-z-]+' | sort -u); do
    grep -q -- "${option//-/\\\\-}" "$prefix/share/man/man1/$tool.1" ||
      fail "the manual page of $tool lacks $option"
  done
done
# The library's manual page names every export.
for name in $(sed -n '/global:/,/local:/p' "$source/cmake/tarnmail.map" | grep -oE '^[[:space:]]*[A-Za-z_]+;' | tr -d ' ;'); do
  grep -q "$name" "$prefix/share/man/man3/tarnmail.3" || fail "tarnmail(3) lacks $name"
done
"$prefix/bin/tarnmail-sim" -n 5 --quiet || fail "the installed tarnmail-sim failed"
echo "install: $(find "$prefix" -type f | wc -l) files under the prefix, as expected"
