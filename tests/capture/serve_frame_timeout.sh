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
timeout 30 python3 - "$PORT" <<'PY' || fail "the client did not see the frame timeout's NAK"
import socket, struct, sys, time

def crc16_arc(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc

INIT, DIRECTION_BIT, SEQ_INITIAL, NAK, FRAME_TIMEOUT = 0x23, 0x80, 127, 0x25, 4
payload = bytes(range(1, 83))  # no start byte among them
length = struct.pack(">H", len(payload) + 3)
body = bytes([SEQ_INITIAL, SEQ_INITIAL, INIT | DIRECTION_BIT]) + payload
frame = b"Z" + struct.pack(">H", crc16_arc(length + body)) + length + body + b"\r"
assert len(frame) == 91
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=20)
s.sendall(frame[:60])
seen = b""
while bytes([NAK, FRAME_TIMEOUT]) not in seen:
    chunk = s.recv(4096)
    if not chunk:
        sys.exit(1)
    seen += chunk
s.sendall(frame[60:])
time.sleep(0.5)
s.close()
PY
for _ in $(seq 200); do
  grep -q "ended" "$DIR/serve.err" && exit 0
  sleep 0.05
done
fail "t7 serve did not report the end of the connection"
