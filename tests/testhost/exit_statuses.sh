#!/bin/sh
# Exit statuses of "t7 script": 0 every file passed, 1 a file failed, 2 usage or unreadable file.
# Usage: exit_statuses.sh T7_PROGRAM SCRATCH_DIR
t7=$1
dir=$2
rm -rf "$dir" && mkdir -p "$dir" || exit 1
trap 'rm -rf "$dir"' EXIT
printf 'notify 4\n> = cell 0 ret 0\n' >"$dir/pass.t7s"
printf 'notify 4\n> = cell 1 ret 0\n' >"$dir/fail.t7s"
printf 'notify\n' >"$dir/broken.t7s"
failures=0

expect() {
  want=$1
  shift
  "$t7" "$@" >"$dir/out" 2>"$dir/err"
  got=$?
  if [ "$got" -ne "$want" ]; then
    echo "t7 $*: exit status $got, expected $want"
    cat "$dir/out" "$dir/err"
    failures=$((failures + 1))
  fi
}

expect 0 script run "$dir/pass.t7s"
expect 0 script trace "$dir/pass.t7s"
expect 1 script run "$dir/pass.t7s" "$dir/fail.t7s"
expect 1 script run "$dir/broken.t7s"
expect 1 script trace "$dir/broken.t7s"
expect 2 script run "$dir/pass.t7s" "$dir/missing.t7s"
expect 2 script trace "$dir/missing.t7s"
expect 2 script run
expect 2 script
expect 2 script bogus
expect 2 script run --no-such-option "$dir/pass.t7s"
expect 0 script run --help

# The closing line and the one-line message for an unreadable file.
"$t7" script run "$dir/pass.t7s" "$dir/fail.t7s" "$dir/missing.t7s" >"$dir/out" 2>"$dir/err"
tail -n 1 "$dir/out" | grep -qx '1 passed, 2 failed' || { echo "closing line: $(tail -n 1 "$dir/out")"; failures=$((failures + 1)); }
[ "$(wc -l <"$dir/err")" -eq 1 ] || { echo "unreadable file: $(cat "$dir/err")"; failures=$((failures + 1)); }

exit "$failures"
