# servers.sh: what the tests of t7's servers on 127.0.0.1 share, sourced by each. WORK is a
# scratch directory and PIDS the processes started; both go at exit.
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

# fail TEXT: says what failed, shows the end of every process's standard error, exits 1.
fail() {
  echo "FAIL: $*"
  for f in "$WORK"/*.err; do echo "--- $f"; tail -20 "$f"; done
  exit 1
}

# port FILE: the port a server printed on standard error (it binds port 0).
port() {
  for _ in $(seq 100); do
    local p
    p=$(sed -n "s/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p" "$1")
    [ -n "$p" ] && { echo "$p"; return 0; }
    sleep 0.05
  done
  return 1
}
