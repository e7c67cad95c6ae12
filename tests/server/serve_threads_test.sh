#!/usr/bin/env bash
# t7 serve --threads 2 on the real clock over TCP on 127.0.0.1: links on both threads at once,
# each link's echoes complete and in order; the figures of both threads summed in /metrics and in
# the summary after SIGTERM. Every process is bounded in time and stopped by its own id.
set -uo pipefail
T7=${1:?usage: serve_threads_test.sh PATH_TO_T7}
source "$(dirname "$0")/../servers.sh"

LINES=400       # per client
MAX_CLIENTS=8   # connections go to the threads in turn: four are enough
CLIENTS=0
INPUTS=()
CONNECTS=()

# client: one more t7 connect, its input a pipe held open here; once its link is up, THREAD is
# the thread that took it.
client() {
  local n=$((CLIENTS + 1)) fd
  mkfifo "$WORK/$n.in"
  timeout 60 "$T7" connect --db "$WORK/t7.db" "tcp:127.0.0.1:$PORT" <"$WORK/$n.in" \
    >"$WORK/$n.out" 2>"$WORK/$n-connect.err" &
  CONNECTS+=($!)
  PIDS+=($!)
  exec {fd}>"$WORK/$n.in"
  INPUTS+=("$fd")
  CLIENTS=$n
  wait_for "$WORK/threads.err" "connection $n: link up" || fail "client $n: no link"
  THREAD=$(sed -n "s/.*connection $n from .* on thread \([0-9]*\)$/\1/p" "$WORK/threads.err")
}

# metric NAME: its value in the endpoint's text now.
metric() {
  python3 -c "import urllib.request,sys; sys.stdout.write(urllib.request.urlopen('$URL', timeout=5).read().decode())" |
    awk -v name="$1" '$1 == name { print $2 }'
}

# metric_is NAME VALUE: the metric shows the value within 3 s (the text is made every second).
metric_is() {
  for _ in $(seq 30); do
    [ "$(metric "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

make_db
serve threads --threads 2 --metrics 127.0.0.1:0
grep -q "2 threads" "$WORK/threads.err" || fail "t7 serve does not say that it runs 2 threads"
wait_for "$WORK/threads.err" "metrics on http://" || fail "no metrics endpoint"
URL=$(sed -n 's/.*metrics on \(http:[^ ]*\).*/\1/p' "$WORK/threads.err")

# 1. Links until each thread holds two; then all of them stream at once.
on=(0 0)
while [ "${on[0]}" -lt 2 ] || [ "${on[1]}" -lt 2 ]; do
  [ "$CLIENTS" -lt "$MAX_CLIENTS" ] || fail "$MAX_CLIENTS links, not two on each thread: ${on[*]}"
  client
  case "$THREAD" in
    0 | 1) on[THREAD]=$((on[THREAD] + 1)) ;;
    *) fail "connection $CLIENTS names no thread of two: '$THREAD'" ;;
  esac
done
for n in $(seq "$CLIENTS"); do
  seq 1 "$LINES" | awk -v n="$n" '{print "1 client-"n"-line-"$1}' >&"${INPUTS[n - 1]}" &
done
wait_all() {
  for n in $(seq "$CLIENTS"); do
    [ "$(wc -l <"$WORK/$n.out")" -ge "$LINES" ] || return 1
  done
}
for _ in $(seq 300); do
  wait_all && break
  sleep 0.1
done
for n in $(seq "$CLIENTS"); do
  seq 1 "$LINES" | awk -v n="$n" '{print "0x0001\tclient-"n"-line-"$1}' |
    diff -q - "$WORK/$n.out" >/dev/null ||
    fail "client $n: $(wc -l <"$WORK/$n.out") lines back, not all $LINES once and in order"
done

# 2. The endpoint sums both threads: every link, every block; a loop lag for each thread.
total=$((CLIENTS * LINES))
metric_is t7_serve_links_open "$CLIENTS" || fail "/metrics: not $CLIENTS links open"
metric_is t7_serve_blocks_received_total "$total" || fail "/metrics: not $total blocks in"
for thread in 0 1; do
  [ -n "$(metric "t7_serve_loop_lag_seconds{thread=\"$thread\"}")" ] ||
    fail "/metrics: no loop lag of thread $thread"
done

# 3. SIGTERM: the links on both threads drain, and the summary counts them all.
for fd in "${INPUTS[@]}"; do exec {fd}>&-; done
kill -TERM "$SIGNAL_TO"
exits_within 10 || fail "t7 serve did not exit after SIGTERM"
[ "$STATUS" -eq 0 ] || fail "t7 serve exited $STATUS after SIGTERM"
grep -q "stopped by SIGTERM; $CLIENTS connections served; $CLIENTS links, $total blocks in, $total out of which $total acknowledged" "$WORK/threads.err" ||
  fail "no summary of $CLIENTS links and $total blocks"
echo "threads test passed"
