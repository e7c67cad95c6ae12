# serve_test_lib.sh: what the tests of t7 serve share, sourced with T7 set: a work folder that
# goes at the end with every process the test started (PIDS), fail with the logs, wait_for, a
# t7 serve on port 0 and the database t7 connect needs.
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  exec 3>&-
  for pid in "${PIDS[@]}"; do
    pkill -CONT -P "$pid" 2>/dev/null  # a stopped child must be able to end
    kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$WORK"/*.err "$WORK"/*.log; do [ -e "$f" ] && { echo "--- $f"; cat "$f"; }; done
  exit 1
}

# wait_for FILE PATTERN: until the pattern shows in the file (5 s at most).
wait_for() {
  for _ in $(seq 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# serve NAME ARGS...: t7 serve on 127.0.0.1 port 0 under timeout, its log in $WORK/NAME.err; sets
# PORT, SERVE (the timeout, whose status is the server's) and SIGNAL_TO (the server itself:
# timeout would pass a signal on to its whole group).
serve() {
  local name=$1
  shift
  timeout 60 "$T7" serve --listen 127.0.0.1:0 "$@" 2>"$WORK/$name.err" &
  SERVE=$!
  PIDS+=($SERVE)
  wait_for "$WORK/$name.err" "listening on" || fail "$name: t7 serve did not listen"
  PORT=$(sed -n "s/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p" "$WORK/$name.err")
  SIGNAL_TO=$(pgrep -P "$SERVE")
}

# exits_within SECONDS: the server has exited within the time; sets STATUS.
exits_within() {
  for _ in $(seq $(($1 * 20))); do
    if ! kill -0 "$SERVE" 2>/dev/null; then
      wait "$SERVE"
      STATUS=$?
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# make_db: $WORK/t7.db with the 64-byte record that t7 connect sends in its INIT.
make_db() {
  "$T7" db --db "$WORK/t7.db" set 0x14000006 "hex:$(printf '00%.0s' $(seq 64))" >/dev/null ||
    fail "t7 db set"
}
