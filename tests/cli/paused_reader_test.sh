#!/usr/bin/env bash
# t7 connect with a reader that stops for longer than the service's silent limit, as a pager
# does: the link stays up while the output waits, and afterwards every line arrives once and in
# order. On TCP on 127.0.0.1; every process bounded in time and stopped by its own id.
set -uo pipefail
T7=${1:?usage: paused_reader_test.sh PATH_TO_T7}
source "$(dirname "$0")/../servers.sh"

SILENT_LIMIT=2  # seconds
PAUSE=6         # the reader's pause, well beyond the silent limit
LINES=12000     # more than the pipe and the client's own output room hold

make_db
serve echo --silent-limit "$SILENT_LIMIT"
seq 1 "$LINES" | sed 's/^/1 line /' >"$WORK/in"
timeout 60 "$T7" connect --db "$WORK/t7.db" --linger 0.5 "tcp:127.0.0.1:$PORT" <"$WORK/in" \
  2>"$WORK/connect.err" | { sleep "$PAUSE"; cat; } >"$WORK/out"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || fail "t7 connect exited $status"
grep -q "t7: $LINES blocks sent and acknowledged, $LINES received" "$WORK/connect.err" ||
  fail "the closing line does not count every block"
sed 's/^1 /0x0001\t/' "$WORK/in" | cmp -s - "$WORK/out" || fail "the lines differ from the input"
grep -q "nothing heard within the silent limit" "$WORK/echo.err" &&
  fail "the service gave up on the paused client"
echo "paused reader test passed"
