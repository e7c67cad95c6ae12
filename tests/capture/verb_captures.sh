#!/usr/bin/env bash
# Runs t7 connect through t7 line to t7 serve over TCP on 127.0.0.1, each with --capture, a few
# blocks each way (the service echoes them), and leaves connect.pcapng, serve.pcapng,
# line.pcapng and line.err (the line's report) in DIR. Every process is bounded in time and
# stopped by its own id.
#   verb_captures.sh T7 DIR SEED
set -uo pipefail
T7=${1:?usage: verb_captures.sh T7 DIR SEED}
DIR=${2:?}
SEED=${3:?}
source "$(dirname "$0")/../servers.sh"
fail() {
  echo "FAIL: $*" >&2
  for f in "$DIR"/*.err; do echo "--- $f" >&2; cat "$f" >&2; done
  exit 1
}

"$T7" db --db "$DIR/t7.db" set 0x14000006 "hex:$(printf '00%.0s' $(seq 64))" >/dev/null ||
  fail "t7 db set"
timeout 60 "$T7" serve --listen 127.0.0.1:0 --once --banner "CONNECT 33600" \
  --capture "$DIR/serve.pcapng" 2>"$DIR/serve.err" &
PIDS+=($!)
SERVE_PORT=$(port "$DIR/serve.err") || fail "t7 serve did not listen"
timeout 60 "$T7" line --listen 127.0.0.1:0 --connect "127.0.0.1:$SERVE_PORT" --once \
  --latency 5 --ber 2e-3 --seed "$SEED" --capture "$DIR/line.pcapng" 2>"$DIR/line.err" &
PIDS+=($!)
LINE_PORT=$(port "$DIR/line.err") || fail "t7 line did not listen"
printf '0x0001 hello there\n0x0102 a second block of text that is a bit longer\n0x0003 and a third\n' |
  timeout 60 "$T7" connect --db "$DIR/t7.db" --capture "$DIR/connect.pcapng" \
  "tcp:127.0.0.1:$LINE_PORT" >"$DIR/connect.out" 2>"$DIR/connect.err" || fail "t7 connect exited $?"
for _ in $(seq 200); do
  grep -q "ended" "$DIR/serve.err" && grep -q "ended" "$DIR/line.err" && exit 0
  sleep 0.05
done
fail "t7 serve and t7 line did not report the end of the connection"
