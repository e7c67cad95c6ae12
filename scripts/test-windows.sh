#!/usr/bin/env bash
# The module file for 32-bit Windows: builds the windows preset (QORT7.QOR, the test host's
# TRAVIK.DLL and t7script.exe), checks QORT7.QOR's export and import tables with objdump, then
# runs the scenario files under Wine against QORT7.QOR and compares every result with
# build/bin/t7 on the same files: the same trace, the same report, the same exit status.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

win_dir=build/windows
module=$win_dir/QORT7.QOR
runner=$win_dir/t7script.exe
linux_t7=${T7_LINUX_T7:-build/bin/t7}  # the Linux program to compare with
objdump=i686-w64-mingw32-objdump
# Wine's own prefix under build/: made once, quietly, without a display; later runs reuse it.
export WINEPREFIX=$root/build/wine
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

# Bounds in seconds: a hung program or Wine must not hang the test run.
WINEBOOT_SECONDS=600
WINE_SECONDS=300

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "test-windows: $*" >&2
  failures=$((failures + 1))
}

# --- build ------------------------------------------------------------------------------------
if ! { cmake --preset windows >/dev/null && cmake --build --preset windows -j "$(nproc)"; } \
  >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "test-windows: the windows preset does not build; see the log above" >&2
  exit 1
fi
for f in "$module" "$win_dir/TRAVIK.DLL" "$runner"; do
  [ -f "$f" ] || { echo "test-windows: $f was not built; run 'make windows'" >&2; exit 1; }
done

# --- export and import tables -----------------------------------------------------------------
# One line per table entry: "export ORDINAL NAME" and "import DLL THUNK HINT-OR-ORDINAL NAME".
tables() {
  "$objdump" -p "$1" | awk '
    /^\tDLL Name: / { dll = $3; inimp = 1; next }
    inimp && /^\tvma:/ { next }
    inimp && /^$/ { inimp = 0; next }
    inimp { print "import", dll, $1, $2, $3; next }
    /Export Address Table -- Ordinal Base/ { base = $NF; next }
    /^\[Ordinal\/Name Pointer\] Table/ { inexp = 1; next }
    inexp && /^$/ { inexp = 0; next }
    inexp { gsub(/[][]/, " "); print "export", base + $1, $2 }'
}

if ! "$objdump" -f "$module" | grep -q 'file format pei-i386'; then
  fail "$module is not a PE32 (i386) file"
fi
tables "$module" >"$work/tables"

# The entry points, by name, with their ordinals, and nothing else.
printf 'export %s\n' "36 ToolInit" "37 ToolEnd" "38 ToolAtomHandler" "39 ToolMsgHandler" \
  "40 ToolNotifyHandler" | sort >"$work/exports.expected"
grep '^export ' "$work/tables" | sort >"$work/exports.actual"
diff -u "$work/exports.expected" "$work/exports.actual" >"$work/exports.diff" ||
  fail "exports of $module differ (expected, actual): $(cat "$work/exports.diff")"

# TRAVIK.DLL: the seven operations with ordinals by ordinal only (the thunk has the ordinal flag
# and the ordinal, and there is no name), the others by name.
printf '%s\n' 65 66 69 70 106 108 157 >"$work/by-ordinal.expected"
awk '$1 == "import" && $2 == "TRAVIK.DLL" && $5 == "<none>" {
       if ($3 == sprintf("8%07x", $4)) print $4; else print "bad-thunk", $3, $4 }' \
  "$work/tables" | sort -n >"$work/by-ordinal.actual"
diff -u "$work/by-ordinal.expected" "$work/by-ordinal.actual" >"$work/by-ordinal.diff" ||
  fail "by-ordinal imports from TRAVIK.DLL differ: $(cat "$work/by-ordinal.diff")"
printf '%s\n' CreateTimerEvent DeleteTimerEvent DiagDetail DiagEvent DiagString Flush_Comm \
  IDB_Get SetCommDataCallback SetFatalErrorCallback Write_Comm | sort >"$work/by-name.expected"
awk '$1 == "import" && $2 == "TRAVIK.DLL" && $5 != "<none>" { print $5 }' "$work/tables" |
  sort >"$work/by-name.actual"
diff -u "$work/by-name.expected" "$work/by-name.actual" >"$work/by-name.diff" ||
  fail "by-name imports from TRAVIK.DLL differ: $(cat "$work/by-name.diff")"

# From the system only GetTickCount; no other DLL: the module links no C or C++ runtime.
awk '$1 == "import" && $2 != "TRAVIK.DLL" { print $2, $5 }' "$work/tables" >"$work/system.actual"
echo "KERNEL32.dll GetTickCount" >"$work/system.expected"
diff -u "$work/system.expected" "$work/system.actual" >"$work/system.diff" ||
  fail "$module imports more than TRAVIK.DLL and KERNEL32.dll GetTickCount: $(cat "$work/system.diff")"

# No thread-local storage (a DLL with a TLS directory is not set up by LoadLibrary on older
# 32-bit Windows), no unwind tables, and small enough for the host.
MODULE_MAX_BYTES=65536
"$objdump" -p "$module" >"$work/headers"
if ! grep -q 'Entry 9 00000000 00000000 Thread Storage Directory' "$work/headers"; then
  fail "$module has a TLS directory"
fi
"$objdump" -h "$module" | awk '$2 ~ /^\.(tls|eh_fram|pdata|xdata|CRT)/ { print $2 }' >"$work/sections"
[ ! -s "$work/sections" ] ||
  fail "$module has runtime sections it must not carry: $(tr '\n' ' ' <"$work/sections")"
size=$(stat -c %s "$module")
[ "$size" -le "$MODULE_MAX_BYTES" ] ||
  fail "$module is $size bytes, more than $MODULE_MAX_BYTES"

# The engine's code builds without a hosted runtime: it includes only freestanding headers.
freestanding='#include <(cstdint|cstddef|new|type_traits)>'
for file in src/link/* src/host/* src/module/*; do
  grep -H '^#include <' "$file" | grep -Ev "^[^:]*:$freestanding" || true
done >"$work/hosted-includes"
[ ! -s "$work/hosted-includes" ] ||
  fail "the engine includes hosted headers: $(cat "$work/hosted-includes")"

# --- under Wine -------------------------------------------------------------------------------
if [ ! -x "$linux_t7" ]; then
  echo "test-windows: $linux_t7 is missing; run 'make build' first" >&2
  exit 1
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  if ! timeout "$WINEBOOT_SECONDS" wineboot --init >"$work/wineboot.log" 2>&1; then
    cat "$work/wineboot.log" >&2
    echo "test-windows: cannot set up the Wine prefix $WINEPREFIX; remove it and retry" >&2
    exit 1
  fi
fi

# The module loads, shows its entry points by ordinal and carries its two records.
if ! timeout "$WINE_SECONDS" wine "$runner" check >"$work/check.out" 2>&1; then
  fail "t7script check of $module: $(cat "$work/check.out")"
fi

# Same files, same order, same relative paths: the outputs must be the same byte for byte.
compare() {
  local verb=$1; shift
  # Standard output and standard error apart: how the two interleave depends on buffering.
  timeout "$WINE_SECONDS" "$linux_t7" script "$verb" "$@" >"$work/$verb.linux" 2>"$work/$verb.linux.err"
  local linux_status=$?
  timeout "$WINE_SECONDS" wine "$runner" "$verb" "$@" >"$work/$verb.wine" 2>"$work/$verb.wine.err"
  local wine_status=$?
  local stream
  for stream in "" .err; do
    if ! diff -u "$work/$verb.linux$stream" "$work/$verb.wine$stream" >"$work/$verb.diff"; then
      fail "script $verb differs between Linux and Windows (Linux first):"
      cat "$work/$verb.diff" >&2
    fi
  done
  [ "$linux_status" -eq "$wine_status" ] ||
    fail "script $verb exits $linux_status on Linux and $wine_status on Windows"
  return "$wine_status"
}

shopt -s nullglob
boundary=(tests/windows/*.t7s)
corpus=(tests/scenarios/*.t7s)
# Findings of the fuzzers wait there for their fix; they need not pass, only agree.
findings=(tests/scenarios/*/*.t7s)
# The boundary scripts reach every TRAVIK operation; their traces must agree.
[ ${#boundary[@]} -eq 0 ] || compare trace "${boundary[@]}" ||
  fail "t7script trace failed on ${boundary[*]}"
if [ ${#corpus[@]} -gt 0 ]; then
  compare trace "${corpus[@]}" "${findings[@]}" >/dev/null
  if compare run "${corpus[@]}"; then
    echo "test-windows: scenario corpus under Wine: $(tail -n 1 "$work/run.wine")"
  else
    fail "scenario corpus under Wine: $(tail -n 1 "$work/run.wine")"
    cat "$work/run.wine" "$work/run.wine.err" >&2
  fi
else
  echo "test-windows: tests/scenarios has no scripts yet"
fi

# Let this prefix's wineserver end by itself before the work files go.
timeout "$WINE_SECONDS" wineserver -w 2>/dev/null || true

if [ "$failures" -ne 0 ]; then
  echo "test-windows: $failures check(s) failed" >&2
  exit 1
fi
echo "test-windows: QORT7.QOR exports, imports, records and scenarios are as on Linux"
