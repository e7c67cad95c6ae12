# servers.sh: what the shell tests of t7's servers on 127.0.0.1 share, sourced with T7 set. WORK
# is a scratch folder and PIDS the processes started; both go at exit. fail shows the logs,
# port and wait_for wait for what a server prints, serve starts a t7 serve on port 0.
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

# fail TEXT: says what failed, shows every process's standard error and log, exits 1.
fail() {
  echo "FAIL: $*"
  for f in "$WORK"/*.err "$WORK"/*.log; do [ -e "$f" ] && { echo "--- $f"; tail -40 "$f"; }; done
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

# port FILE: the port a server printed on standard error (it binds port 0).
port() {
  for _ in $(seq 100); do
    local p
    p=$(sed -n "s/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p" "$1" | head -n 1)
    [ -n "$p" ] && { echo "$p"; return 0; }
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
  PORT=$(port "$WORK/$name.err") || fail "$name: t7 serve did not listen"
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

# http_status PORT PATH: the status of GET http://127.0.0.1:PORT/PATH ("gone" when nothing
# answers).
http_status() {
  python3 - "$1" "$2" <<'EOF'
import sys, urllib.error, urllib.request
try:
    print(urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}{sys.argv[2]}", timeout=5).status)
except urllib.error.HTTPError as error:
    print(error.code)
except OSError:
    print("gone")
EOF
}

# metrics_port FILE: the port of the metrics endpoint a server printed on standard error.
metrics_port() {
  wait_for "$1" "metrics on http://" || return 1
  sed -n 's|.*metrics on http://127\.0\.0\.1:\([0-9]*\)/metrics.*|\1|p' "$1"
}
