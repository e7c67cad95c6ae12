#!/usr/bin/env bash
# t7 load against t7 serve --service echo, both as processes on 127.0.0.1 (the service on a port
# the system chose): 200 links for a few seconds, every block echoed once and in order, the
# figures as JSON; then an interrupted run that still reports, a target off the loopback range
# refused as usage, a port nobody listens on reported as links not up, and a descriptor limit
# too low for the links named. Every process is bounded in time and stopped by its id.
set -uo pipefail
T7=${1:?usage: load_serve_test.sh PATH_TO_T7}
# shellcheck source=../servers.sh
source "$(dirname "$0")/../servers.sh"
fail() {
  echo "FAIL: $*"
  for f in "$WORK"/*.err "$WORK"/*.json; do [ -e "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }; done
  exit 1
}

timeout 60 "$T7" serve --listen 127.0.0.1:0 --service echo 2>"$WORK/serve.err" &
TIMEOUT_PID=$!
PIDS+=("$TIMEOUT_PID")
PORT=$(port "$WORK/serve.err") || fail "t7 serve did not listen"
SERVE_PID=$(ps -o pid= --ppid "$TIMEOUT_PID" | tr -d ' ')
[ -n "$SERVE_PID" ] || fail "no t7 serve under timeout $TIMEOUT_PID"

# 1. 200 links, 20 blocks a second each, for 3 seconds.
timeout 40 "$T7" load "tcp:127.0.0.1:$PORT" --links 200 --rate 20 --bytes 100 --duration 3 \
  --threads 2 --connects 50 --setup-limit 20 --server-pid "$SERVE_PID" --json \
  >"$WORK/load.json" 2>"$WORK/load.err"
status=$?
[ "$status" -eq 0 ] || fail "t7 load exited $status"
python3 - "$WORK/load.json" <<'PY' || fail "the JSON figures are wrong"
import json, sys
r = json.load(open(sys.argv[1]))
def check(ok, what):
    if not ok:
        sys.exit(f"{what}: {json.dumps(r, indent=1)}")
check(r["links_up"] == 200, "links up")
check(r["errors"]["total"] == 0 and r["clean"], "errors")
check(r["blocks_sent"] > 200 * 20, "blocks sent")
check(r["blocks_echoed"] == r["blocks_sent"], "every block echoed")
check(r["round_trip_ms"]["count"] == r["blocks_echoed"], "a round trip per echo")
rt = r["round_trip_ms"]
check(0 < rt["p50"] <= rt["p90"] <= rt["p99"] <= rt["max"], "round-trip percentiles in order")
check(r["setup_ms"]["count"] == 200, "a setup time per link")
check(r["server"]["pid"] > 0 and r["server"]["up"]["rss_kb"] > 0, "the server's RSS")
check(r["server"]["end"]["cpu_s"] >= r["server"]["up"]["cpu_s"], "the server's CPU")
PY

# 2. Interrupted: the links drain, the figures are printed, and the exit status names the signal.
timeout 40 "$T7" load "tcp:127.0.0.1:$PORT" --links 20 --rate 20 --duration 30 >"$WORK/int.out" \
  2>"$WORK/int.err" &
LOAD_PID=$!
sleep 1.5
kill -INT "$LOAD_PID"
wait "$LOAD_PID"
status=$?
[ "$status" -eq 130 ] || fail "an interrupted t7 load exited $status, not 130"
grep -q "errors: 0 " "$WORK/int.out" || fail "the interrupted run lost blocks or printed nothing"

# 3. Not the loopback range: a usage error, and nothing is opened.
"$T7" load tcp:192.0.2.1:5190 --links 1 --duration 1 >/dev/null 2>"$WORK/usage.err"
status=$?
[ "$status" -eq 2 ] || fail "a target off the loopback range exited $status, not 2"
grep -q "not on the loopback range" "$WORK/usage.err" || fail "no reason for the refusal"

# 4. A port nobody listens on: every link refused, named, exit 1.
kill "$TIMEOUT_PID" 2>/dev/null
wait "$TIMEOUT_PID" 2>/dev/null
timeout 20 "$T7" load "tcp:127.0.0.1:$PORT" --links 3 --duration 1 >"$WORK/refused.out" \
  2>"$WORK/refused.err"
status=$?
[ "$status" -eq 1 ] || fail "links to a closed port exited $status, not 1"
grep -q "3 links: connect to 127.0.0.1:$PORT: Connection refused" "$WORK/refused.out" ||
  fail "the refused connections are not reported"

# 5. More links than the descriptor limit allows: said before anything is opened.
(ulimit -n 64 && exec "$T7" load "tcp:127.0.0.1:$PORT" --links 100 --duration 1) >/dev/null \
  2>"$WORK/limit.err"
status=$?
[ "$status" -eq 1 ] || fail "100 links under ulimit -n 64 exited $status, not 1"
grep -q "100 links need 164 file descriptors, but the limit is 64" "$WORK/limit.err" ||
  fail "the descriptor limit is not named"

# 6. The server stops in the middle of a run: its links drain, taking no new block, so every
# block lost was one it never acknowledged; the report says how many of the lost were.
timeout 60 "$T7" serve --listen 127.0.0.1:0 --service echo --drain 20 2>"$WORK/stop.err" &
TIMEOUT_PID=$!
PIDS+=("$TIMEOUT_PID")
PORT=$(port "$WORK/stop.err") || fail "the stopping t7 serve did not listen"
SERVE_PID=$(ps -o pid= --ppid "$TIMEOUT_PID" | tr -d ' ')
timeout 40 "$T7" load "tcp:127.0.0.1:$PORT" --links 20 --rate 50 --duration 4 --json \
  >"$WORK/stop.json" 2>"$WORK/stop-load.err" &
LOAD_PID=$!
sleep 2
kill -TERM "$SERVE_PID"
wait "$LOAD_PID"
wait "$TIMEOUT_PID" || fail "t7 serve did not stop cleanly on SIGTERM"
python3 - "$WORK/stop.json" <<'PY' || fail "the figures of the stopped run are wrong"
import json, sys
r = json.load(open(sys.argv[1]))
e = r["errors"]
if e["links_dropped"] != 20 or e["lost_acknowledged"] != 0:
    sys.exit(json.dumps(r, indent=1))
PY
[ "$(grep -c "ended: the service stops: everything acknowledged" "$WORK/stop.err")" -eq 20 ] ||
  fail "the links did not all drain"
echo "ok"
