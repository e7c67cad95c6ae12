#!/usr/bin/env bash
# t7 serve's orderly stop, on the real clock over TCP on 127.0.0.1: SIGTERM stops accepting and
# taking new blocks, and ends each link once everything it holds is acknowledged (a client that
# streams on too), then exits 0 with a summary; a link that never drains is ended at the drain
# limit (exit 143); a second SIGINT ends the links at once. Every process is bounded in time and
# stopped by its own id at the end.
set -uo pipefail
T7=${1:?usage: drain_test.sh PATH_TO_T7}
source "$(dirname "$0")/../servers.sh"

# client NAME: t7 connect whose input is a pipe that this script holds open (fd 3) until the
# next client or its own end; the test writes the lines on fd 3. Sets CLIENT.
client() {
  exec 3>&-
  rm -f "$WORK/in"
  mkfifo "$WORK/in"
  timeout 30 "$T7" connect --db "$WORK/t7.db" "tcp:127.0.0.1:$PORT" <"$WORK/in" \
    >"$WORK/$1.out" 2>"$WORK/$1-connect.err" &
  CLIENT=$!
  PIDS+=($CLIENT)
  exec 3>"$WORK/in"
  wait_for "$WORK/$1.err" "link up" || fail "$1: no link"
}

# stopped_client NAME: a client whose link is up and that then stops (it acknowledges nothing
# more).
stopped_client() {
  client "$1"
  sleep 0.3
  kill -STOP "$(pgrep -P "$CLIENT")"
}


make_db

# 1. SIGTERM while a client streams: what the link holds is acknowledged, then it ends.
serve term
client term
seq 1 300 | awk '{print "0x0001 line-"$1}' >&3
sleep 0.1
kill -TERM "$SIGNAL_TO"
exits_within 10 || fail "term: t7 serve did not exit after SIGTERM"
[ "$STATUS" -eq 0 ] || fail "term: t7 serve exited $STATUS after SIGTERM"
line=$(grep "connection 1 ended" "$WORK/term.err") || fail "term: the link did not end"
[[ $line =~ "the service stops: everything acknowledged ("([0-9]+)" blocks in, "([0-9]+)" out of which "([0-9]+)" acknowledged" ]] ||
  fail "term: the link did not end drained: $line"
in=${BASH_REMATCH[1]} out=${BASH_REMATCH[2]} acked=${BASH_REMATCH[3]}
[ "$in" -gt 0 ] && [ "$in" -eq "$out" ] && [ "$out" -eq "$acked" ] ||
  fail "term: $in in, $out out, $acked acknowledged"
wait "$CLIENT"  # the client ends with its connection; then all it printed is there
[ "$(wc -l <"$WORK/term.out")" -eq "$out" ] || fail "term: the client did not get its $out echoes"
grep -q "stopped by SIGTERM; 1 connection served; 1 link, $in blocks in, $out out of which $acked acknowledged" "$WORK/term.err" ||
  fail "term: no summary"

# 2. A link that cannot drain (its client stopped acknowledging) ends at the drain limit; no
# new connection is taken meanwhile, and /readyz says 503 from the drain's start (/healthz 200).
serve limit --service source 100000 --drain 2 --metrics 127.0.0.1:0
metrics=$(metrics_port "$WORK/limit.err") || fail "limit: no metrics endpoint"
stopped_client limit
[ "$(http_status "$metrics" /readyz)" = 200 ] || fail "limit: /readyz is not 200 before the drain"
kill -TERM "$SIGNAL_TO"
wait_for "$WORK/limit.err" "stopping: 1 link drains for up to 2 s" || fail "limit: no drain"
[ "$(http_status "$metrics" /readyz)" = 503 ] || fail "limit: /readyz is not 503 while draining"
[ "$(http_status "$metrics" /healthz)" = 200 ] || fail "limit: /healthz is not 200 while draining"
python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $PORT), 2)" 2>/dev/null &&
  fail "limit: a connection was taken while draining"
exits_within 10 || fail "limit: t7 serve did not exit at the drain limit"
# A link cut before it drained is no clean stop: 128 + SIGTERM, as for any verb a signal stops.
[ "$STATUS" -eq 143 ] || fail "limit: t7 serve exited $STATUS, not 143"
grep -q "connection 1 ended: the service stops: the drain limit has passed" "$WORK/limit.err" ||
  fail "limit: the reason is not the drain limit"

# 3. SIGINT twice: the first drains, the second ends the links at once (128 + 2).
serve twice --service source 100000 --drain 30
stopped_client twice
kill -INT "$SIGNAL_TO"
wait_for "$WORK/twice.err" "stopping:" || fail "twice: no drain"
sleep 0.3
kill -0 "$SERVE" 2>/dev/null || fail "twice: t7 serve did not wait for the link to drain"
kill -INT "$SIGNAL_TO"
exits_within 5 || fail "twice: t7 serve did not exit after the second SIGINT"
[ "$STATUS" -eq 130 ] || fail "twice: t7 serve exited $STATUS after SIGINT"
grep -q "connection 1 ended: the service stops at once" "$WORK/twice.err" ||
  fail "twice: the reason is not the second SIGINT"
# 4. SIGTERM while a client streams without pause: no new block is taken from then on, so the
# link drains (long before the limit) with every block it took echoed and acknowledged, and
# the client gets every echo; with a backend, every block taken reaches it and comes back.
# streaming NAME ARGS...: the case against t7 serve ARGS.
streaming() {
  local name=$1
  shift
  serve "$name" --drain 30 "$@"
  exec 3>&-
  timeout 30 python3 -c '
import sys, time
for i in range(100000):
    print(f"0x0001 stream-{i}", flush=True)
    time.sleep(0.002)
' 2>/dev/null | timeout 30 "$T7" connect --db "$WORK/t7.db" "tcp:127.0.0.1:$PORT" \
    >"$WORK/$name.out" 2>"$WORK/$name-connect.err" &
  CLIENT=$!
  PIDS+=($CLIENT)
  wait_for "$WORK/$name.err" "link up" || fail "$name: no link"
  sleep 1
  kill -TERM "$SIGNAL_TO"
  exits_within 10 || fail "$name: t7 serve did not drain a streaming link within 10 s"
  line=$(grep "connection 1 ended" "$WORK/$name.err") || fail "$name: the link did not end"
  [[ $line =~ "the service stops: everything acknowledged ("([0-9]+)" blocks in, "([0-9]+)" out of which "([0-9]+)" acknowledged" ]] ||
    fail "$name: the link did not end drained: $line"
  in=${BASH_REMATCH[1]} out=${BASH_REMATCH[2]} acked=${BASH_REMATCH[3]}
  [ "$in" -gt 0 ] && [ "$in" -eq "$out" ] && [ "$out" -eq "$acked" ] ||
    fail "$name: $in in, $out out, $acked acknowledged"
  wait "$CLIENT"
  [ "$(wc -l <"$WORK/$name.out")" -eq "$out" ] ||
    fail "$name: the client got $(wc -l <"$WORK/$name.out") echoes of $out"
}
streaming stream
streaming stream-backend --backend exec:cat
echo "drain test passed"
