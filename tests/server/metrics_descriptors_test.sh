#!/usr/bin/env bash
# t7 serve with its metrics endpoint under a low descriptor limit (prlimit), against many idle
# metrics connections. With its cap, the endpoint holds no more than that, the rest wait in the
# listen queue, and links are still accepted and echoed. With a cap above the limit, its
# accepts fail for want of descriptors and it backs off. Either way the server does not spin.
# On 127.0.0.1, every process bounded in time.
set -uo pipefail
T7=${1:?usage: metrics_descriptors_test.sh PATH_TO_T7}
source "$(dirname "$0")/../servers.sh"
DESCRIPTORS=128
IDLE=300  # far more than the descriptor limit
TICKS_PER_S=$(getconf CLK_TCK)

make_db

# idle_against CAP: a server whose endpoint holds CAP connections at most, and IDLE idle
# connections to its endpoint (held 30 s at most); its log is $WORK/serve-CAP.err.
idle_against() {
  local cap=$1
  timeout 60 prlimit --nofile=$DESCRIPTORS:$DESCRIPTORS "$T7" serve --listen 127.0.0.1:0 \
    --metrics 127.0.0.1:0 --metrics-connections "$cap" 2>"$WORK/serve-$cap.err" &
  SERVE=$!
  PIDS+=($SERVE)
  PORT=$(port "$WORK/serve-$cap.err") || fail "t7 serve did not listen"
  wait_for "$WORK/serve-$cap.err" "metrics on" || fail "no metrics endpoint"
  local metrics
  metrics=$(sed -n 's|.*metrics on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$WORK/serve-$cap.err")
  SERVER=$(pgrep -P "$SERVE")  # timeout's child: prlimit runs t7 in its own process
  timeout 30 python3 - "$metrics" "$IDLE" >"$WORK/idle-$cap.out" 2>"$WORK/idle-$cap.err" <<'PY' &
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(count):
    s = socket.socket()
    s.connect(("127.0.0.1", port))
    held.append(s)
print("held", len(held), flush=True)
time.sleep(30)
PY
  PIDS+=($!)
  wait_for "$WORK/idle-$cap.out" "held" || fail "the idle connections were not made"
}

# not_spinning: the server spends less than half a second of CPU in a second.
not_spinning() {
  local before spent
  before=$(awk '{print $14 + $15}' "/proc/$SERVER/stat")
  sleep 1
  spent=$(($(awk '{print $14 + $15}' "/proc/$SERVER/stat") - before))
  [ "$spent" -lt $((TICKS_PER_S / 2)) ] ||
    fail "$1: t7 serve spent $spent of $TICKS_PER_S ticks in a second"
}

# 1. The default cap: connections beyond it wait, and links are still served.
idle_against 16
wait_for "$WORK/serve-16.err" "metrics: 16 connections open, the most allowed" ||
  fail "the endpoint did not stop at its cap"
not_spinning "with idle metrics connections"
for n in 1 2 3; do
  {
    printf '0x0001 link %s\n' "$n"
    for _ in $(seq 100); do
      grep -q "link $n" "$WORK/link$n.out" 2>/dev/null && break
      sleep 0.05
    done
  } | timeout 10 "$T7" connect --db "$WORK/t7.db" "tcp:127.0.0.1:$PORT" \
    >"$WORK/link$n.out" 2>"$WORK/link$n-connect.err"
  grep -q "link $n" "$WORK/link$n.out" || fail "link $n was not echoed"
done
grep -q "accept failed" "$WORK/serve-16.err" && fail "an accept failed for want of descriptors"
kill "$SERVER"

# 2. A cap above the descriptor limit: the endpoint's accepts fail, once reported, backed off.
idle_against 1000
wait_for "$WORK/serve-1000.err" "metrics: accept failed: Too many open files" ||
  fail "the failed accepts were not reported"
not_spinning "with its accepts failing"
[ "$(grep -c "metrics: accept failed" "$WORK/serve-1000.err")" -eq 1 ] ||
  fail "a failed accept was reported more than once"
echo "metrics descriptors test passed"
