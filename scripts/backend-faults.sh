#!/usr/bin/env bash
# backend-faults.sh: t7 serve with backends that fail in every way we know (missing program,
# exit at once, garbage records, invalid UTF-8 and newlines in an Ended text, a backend that never
# reads, a TCP backend that refuses), each under one t7 connect on 127.0.0.1, and the server
# checked after each: still alive, no sanitizer report, every connection ended with a reason.
# Bounded: every process under timeout, stopped by its own id; scratch files removed.
#   scripts/backend-faults.sh [T7]   (default build/sanitize/bin/t7)
set -uo pipefail
T7=${1:-build/sanitize/bin/t7}
source "$(dirname "$0")/../tests/servers.sh"
"$T7" db --db "$WORK/t7.db" set 0x14000006 "hex:$(printf '00%.0s' $(seq 64))" >/dev/null || exit 1

cat >"$WORK/garbage.py" <<'PY'
import os, sys
sys.stdout.buffer.write(os.urandom(4096)); sys.stdout.flush()
PY
cat >"$WORK/ended.py" <<'PY'
import struct, sys
text = b"bad \xff\xfe utf-8\nt7 serve: connection 999 ended: FORGED\x1b[31m\x00cut"
sys.stdout.buffer.write(struct.pack(">HB", len(text) + 1, 4) + text); sys.stdout.flush()
sys.stdin.buffer.read()
PY
cat >"$WORK/deaf.py" <<'PY'
import time
time.sleep(30)
PY
cat >"$WORK/longblock.py" <<'PY'
import struct, sys
body = struct.pack(">H", 0x0101) + b"x" * 1013
for _ in range(200):
    sys.stdout.buffer.write(struct.pack(">HB", len(body) + 1, 0) + body)
sys.stdout.flush()
sys.stdin.buffer.read()
PY

status=0
backends=(
  "exec:/nonexistent/prog"
  "exec:true"
  "exec:python3 $WORK/garbage.py"
  "exec:python3 $WORK/ended.py"
  "exec:python3 $WORK/deaf.py"
  "exec:python3 $WORK/longblock.py"
  "tcp:127.0.0.1:1"
)
for backend in "${backends[@]}"; do
  err="$WORK/serve.err"
  timeout 60 "$T7" serve --listen 127.0.0.1:0 --backend "$backend" --json --silent-limit 5 \
    >"$WORK/serve.json" 2>"$err" &
  pid=$!
  PIDS+=($pid)
  p=$(port "$err") || { echo "backend-faults: $backend: t7 serve did not listen"; status=1; continue; }
  seq 1 30 | sed 's/^/0x0101 line /' |
    timeout 40 "$T7" connect --db "$WORK/t7.db" "tcp:127.0.0.1:$p" >"$WORK/connect.out" \
      2>"$WORK/connect.err"
  crc=$?
  sleep 1
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "backend-faults: $backend: t7 serve is gone"; status=1
  fi
  kill -TERM "$pid" 2>/dev/null
  wait "$pid"
  src=$?
  if grep -q -E "ERROR: AddressSanitizer|runtime error|LeakSanitizer|terminate called" "$err"; then
    echo "backend-faults: $backend: sanitizer or abort report:"; cat "$err"; status=1
  fi
  if ! grep -q "ended" "$err"; then
    echo "backend-faults: $backend: no connection ended with a reason"; status=1
  fi
  echo "== $backend: connect exit $crc, serve exit $src"
  grep "ended" "$err" | head -n 2
  tail -n 1 "$WORK/connect.err"
done
exit $status
