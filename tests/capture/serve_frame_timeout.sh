#!/usr/bin/env bash
# A client on 127.0.0.1 sends t7 serve (with --capture) the first 60 bytes of a 91-byte INIT,
# waits for the service's NAK of the frame timeout (5 s), then sends the INIT's last 31 bytes and
# closes. Leaves serve.pcapng and serve.err in DIR. Every process is bounded in time and stopped
# by its own id.
#   serve_frame_timeout.sh T7 DIR
set -uo pipefail
T7=${1:?usage: serve_frame_timeout.sh T7 DIR}
DIR=${2:?}
source "$(dirname "$0")/../servers.sh"
fail() {
  echo "FAIL: $*" >&2
  cat "$DIR/serve.err" >&2
  exit 1
}

timeout 60 "$T7" serve --listen 127.0.0.1:0 --once --capture "$DIR/serve.pcapng" \
  2>"$DIR/serve.err" &
PIDS+=($!)
PORT=$(port "$DIR/serve.err") || fail "t7 serve did not listen"
scripts="$(dirname "$0")/../../scripts"
timeout 30 env PYTHONPATH="$scripts" python3 - "$PORT" <<'PY' || fail "the client saw no NAK"
import socket, sys, time
from t7_frames import (DIRECTION_BIT, FRAME_INIT, FRAME_NAK, NAK_FRAME_TIMEOUT, SEQ_INITIAL,
                       frame)

init = frame(FRAME_INIT | DIRECTION_BIT, SEQ_INITIAL, SEQ_INITIAL, bytes(range(1, 83)))
assert len(init) == 91 and b"Z" not in init[1:]  # no start byte after its own
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(init[:60])
seen = b""
while bytes([FRAME_NAK, NAK_FRAME_TIMEOUT]) not in seen:
    chunk = s.recv(4096)
    if not chunk:
        sys.exit(1)
    seen += chunk
s.sendall(init[60:])
time.sleep(0.5)
s.close()
PY
for _ in $(seq 200); do
  grep -q "ended" "$DIR/serve.err" && exit 0
  sleep 0.05
done
fail "t7 serve did not report the end of the connection"
