#!/usr/bin/env bash
# t7 serve --json in front of a backend whose Ended reason is hostile: bytes that are not UTF-8,
# a newline followed by a forged log line, an ESC sequence and a NUL. The server must go on
# serving, every log line must stay one line with the bytes escaped (a NUL shown, not cutting),
# and the JSON object must still be written. On 127.0.0.1, every process bounded in time.
set -uo pipefail
T7=${1:?usage: hostile_backend_test.sh PATH_TO_T7}
source "$(dirname "$0")/../servers.sh"

# The backend ends every link at once with the reason given in hex.
cat >"$WORK/ender.py" <<'PY'
import struct, sys
reason = bytes.fromhex(sys.argv[1])
sys.stdout.buffer.write(struct.pack(">HB", 1 + len(reason), 4) + reason)
sys.stdout.buffer.flush()
sys.stdin.buffer.read()
PY
REASON=$(printf 'bad \xff byte\nt7 serve: connection 999 ended: FORGED LINE\x1b[2J then' |
  od -An -tx1 | tr -d ' \n')00637574  # ...then NUL "cut"

make_db
serve hostile --json --backend "exec:python3 $WORK/ender.py $REASON" >"$WORK/hostile.json"

# connect NAME: one link, ended by the backend; t7 connect's input stays open until it has.
connect() {
  { sleep 3; } | timeout 10 "$T7" connect --db "$WORK/t7.db" "tcp:127.0.0.1:$PORT" \
    >/dev/null 2>"$WORK/$1-connect.err"
}
connect first
wait_for "$WORK/hostile.err" "connection 1 ended" || fail "the first link was not reported"
kill -0 "$SERVE" 2>/dev/null || fail "t7 serve ended with the first link"
connect second
wait_for "$WORK/hostile.err" "connection 2 ended" || fail "the server did not serve a second link"

grep -q "^t7 serve: connection 999" "$WORK/hostile.err" && fail "a log line was forged"
grep -q $'\x1b' "$WORK/hostile.err" && fail "an ESC reached the log"
grep -qF 'connection 1 ended: the backend ended the link: bad \xff byte\nt7 serve: connection 999 ended: FORGED LINE\x1b[2J then\x00cut (' \
  "$WORK/hostile.err" || fail "the reason is not on one line with its bytes escaped"

kill -TERM "$SIGNAL_TO"
exits_within 10 || fail "t7 serve did not stop on SIGTERM"
python3 - "$WORK/hostile.json" <<'PY' || fail "the JSON objects are not what they should be"
import json, sys
objects = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
assert [o["connection"] for o in objects] == [1, 2], objects
for o in objects:
    assert o["reason"].startswith("the backend ended the link: bad \ufffd byte\nt7 serve"), o
    assert o["reason"].endswith("then\x00cut"), o
PY
echo "hostile backend test passed"
