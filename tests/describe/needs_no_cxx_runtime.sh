#!/bin/sh
# needs_no_cxx_runtime.sh ARCHIVE: the description layer, which the library compiles in, asks for
# nothing of the C++ runtime: of the symbols that it leaves undefined (and does not define
# itself), none is C++ other than the engine's own (namespace t7), nor of exceptions or
# unwinding; the rest is libc.
set -eu
archive=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
nm -u --format=posix "$archive" | awk 'NF >= 2 {print $1}' | sort -u >"$dir/undefined"
nm --defined-only --format=posix "$archive" | awk 'NF >= 2 {print $1}' | sort -u >"$dir/defined"
comm -23 "$dir/undefined" "$dir/defined" >"$dir/needed"
if grep -E '^(_Z|__cxa|__gxx|_Unwind|__dynamic_cast)' "$dir/needed" |
  grep -Ev '^_ZN(K)?2t7' >"$dir/cxx"; then
  echo "$archive needs the C++ runtime:" >&2
  cat "$dir/cxx" >&2
  exit 1
fi
echo "$archive needs: $(tr '\n' ' ' <"$dir/needed")"
