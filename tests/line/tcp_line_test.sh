#!/usr/bin/env bash
# On the real clock, over TCP on 127.0.0.1: t7 connect to t7 serve through t7 line, a few blocks
# each way (the service echoes them); then a service that hangs up ends the link with the
# modem's text. Every process is bounded in time and stopped by its own id at the end.
set -uo pipefail
T7=${1:?usage: tcp_line_test.sh PATH_TO_T7}
source "$(dirname "$0")/../servers.sh"

"$T7" db --db "$WORK/t7.db" set 0x14000006 "hex:$(printf '00%.0s' $(seq 64))" >/dev/null ||
  fail "t7 db set"

# 1. A few blocks each way through a line with latency and some bit errors.
timeout 30 "$T7" serve --listen 127.0.0.1:0 --once --banner "CONNECT 33600" 2>"$WORK/serve.err" &
PIDS+=($!)
SERVE_PORT=$(port "$WORK/serve.err") || fail "t7 serve did not listen"
timeout 30 "$T7" line --listen 127.0.0.1:0 --connect "127.0.0.1:$SERVE_PORT" --once \
  --latency 20 --ber 1e-5 --seed 3 2>"$WORK/line.err" &
PIDS+=($!)
LINE_PORT=$(port "$WORK/line.err") || fail "t7 line did not listen"

printf '0x0001 hello there\n0x0102 a second block\n0x0003 and a third\n' >"$WORK/in"
timeout 20 "$T7" connect --db "$WORK/t7.db" "tcp:127.0.0.1:$LINE_PORT" \
  <"$WORK/in" >"$WORK/out" 2>"$WORK/connect.err" || fail "t7 connect exited $?"
printf '0x0001\thello there\n0x0102\ta second block\n0x0003\tand a third\n' >"$WORK/expected"
diff -u "$WORK/expected" "$WORK/out" || fail "the echoed blocks differ"
grep -q "link up" "$WORK/connect.err" || fail "no link up"
# The service and the line end with the connection; their reports say what passed.
for _ in $(seq 100); do
  grep -q "ended" "$WORK/serve.err" && grep -q "ended" "$WORK/line.err" && break
  sleep 0.05
done
grep -q "connection 1 ended: .*(3 blocks in" "$WORK/serve.err" || fail "the service did not take 3 blocks"
grep -q "connection 1 ended" "$WORK/line.err" || fail "the line did not report the connection"

# 2. A service that hangs up after a second: the module ends the link with the modem's text.
timeout 30 "$T7" serve --listen 127.0.0.1:0 --once --hangup-after 1 2>"$WORK/hangup.err" &
PIDS+=($!)
HANGUP_PORT=$(port "$WORK/hangup.err") || fail "t7 serve (hang-up) did not listen"
# Standard input stays open (the sleep), so only the hang-up ends the link.
sleep 5 | timeout 20 "$T7" connect --db "$WORK/t7.db" "tcp:127.0.0.1:$HANGUP_PORT" \
  >/dev/null 2>"$WORK/connect-hangup.err"
status=$?
[ "$status" -eq 1 ] || fail "t7 connect exited $status after the hang-up, not 1"
grep -q "NO CARRIER received from modem" "$WORK/connect-hangup.err" || fail "no NO CARRIER alert"
echo "ok"
