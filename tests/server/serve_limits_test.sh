#!/usr/bin/env bash
# On the real clock, over TCP on 127.0.0.1: t7 serve keeps up with a client that streams, stays
# able to accept under a small descriptor limit, and refuses links beyond --max-links (t7 line
# likewise). Every process is bounded in time and stopped by its own id at the end.
set -uo pipefail
T7=${1:?usage: serve_limits_test.sh PATH_TO_T7 [plain|sanitized]}
BUILD=${2:-plain}
source "$(dirname "$0")/../servers.sh"

# wait_for FILE PATTERN SECONDS: the pattern shows up in the file within the time.
wait_for() {
  for _ in $(seq $(($3 * 20))); do
    grep -q "$2" "$1" && return 0
    sleep 0.05
  done
  return 1
}

# serve NAME [OPTIONS...]: t7 serve (echo) on port 0 in the background; sets PORT.
serve() {
  local name=$1; shift
  timeout 120 "$T7" serve --listen 127.0.0.1:0 "$@" 2>"$WORK/$name.err" &
  PIDS+=($!)
  PORT=$(port "$WORK/$name.err") || fail "t7 serve ($name) did not listen"
}

# stream NAME PORT COUNT SECONDS: COUNT lines through t7 connect; standard input stays open until
# every echo is back (t7 connect ends once its own blocks are acknowledged), then closes.
stream() {
  local name=$1 port=$2 count=$3 seconds=$4
  mkfifo "$WORK/$name.in"
  timeout "$seconds" "$T7" connect --db "$WORK/t7.db" "tcp:127.0.0.1:$port" \
    <"$WORK/$name.in" >"$WORK/$name.out" 2>"$WORK/$name-connect.err" &
  local connect=$!
  exec {input}>"$WORK/$name.in"
  seq 1 "$count" | awk '{print "1 line-"$1}' >&"$input"
  for _ in $(seq $((seconds * 10))); do
    [ "$(wc -l <"$WORK/$name.out")" -ge "$count" ] && break
    kill -0 "$connect" 2>/dev/null || break
    sleep 0.1
  done
  exec {input}>&-
  wait "$connect"
  local status=$?
  [ "$status" -eq 0 ] || fail "$name: t7 connect exited $status"
  seq 1 "$count" | awk '{print "0x0001\tline-"$1}' | diff -q - "$WORK/$name.out" >/dev/null ||
    fail "$name: $(wc -l <"$WORK/$name.out") lines back, not all $count once and in order"
}

# hold PORT COUNT: COUNT connections held open in this shell (their descriptors in HELD).
HELD=()
hold() {
  for _ in $(seq "$2"); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$1" || fail "connection to $1 not made"
    HELD+=("$fd")
  done
}
release() {
  for fd in "${HELD[@]}"; do exec {fd}>&-; done
  HELD=()
}
# closed_at_once FD: the far end closes the connection (EOF) within a second.
closed_at_once() {
  local byte
  read -r -t 1 -N 1 -u "$1" byte
  [ $? -eq 1 ]
}

"$T7" db --db "$WORK/t7.db" set 0x14000006 "hex:$(printf '00%.0s' $(seq 64))" >/dev/null ||
  fail "t7 db set"

# 1. A client that streams 3000 lines at once is never cut off: every echo comes back in order.
serve stream
stream stream "$PORT" 3000 60
kill "${PIDS[-1]}"

# 1b. 1000 lines the same way through a noisy line (bit errors and lost bursts). The link
#     recovers a lost burst by its probes (the module's every 12 s), so a run takes 15 to 50 s
#     and, loaded and under the sanitizers, may take several minutes: the bound is a hang guard.
serve noisy
timeout 270 "$T7" line --listen 127.0.0.1:0 --connect "127.0.0.1:$PORT" --ber 1e-4 --drop 0.01 \
  --drop-bytes 64 --seed 1 2>"$WORK/noisy-line.err" &
PIDS+=($!)
NOISY_PORT=$(port "$WORK/noisy-line.err") || fail "t7 line (noisy) did not listen"
stream noisy "$NOISY_PORT" 1000 240
kill "${PIDS[-1]}" "${PIDS[-2]}"

# 2. Under a descriptor limit of 64 (soft and hard): 150 connections at once, then all closed,
#    and a link still comes up. By default the links allowed stay within the limit, and those
#    beyond are refused with a line; with --max-links above it, accepts fail and are retried.
variants=(default over)
# The sanitizers check some calls by writing memory to a pipe of their own, which cannot be had
# while every descriptor is taken: under them, accepts stay within the limit.
[ "$BUILD" = sanitized ] && variants=(default)
for variant in "${variants[@]}"; do
  extra=()
  [ "$variant" = over ] && extra=(--max-links 1000)
  (
    ulimit -n 64
    exec timeout 120 "$T7" serve --listen 127.0.0.1:0 "${extra[@]}"
  ) 2>"$WORK/limit-$variant.err" &
  PIDS+=($!)
  PORT=$(port "$WORK/limit-$variant.err") || fail "t7 serve (limit, $variant) did not listen"
  hold "$PORT" 150
  sleep 0.5
  release
  if [ "$variant" = default ]; then
    wait_for "$WORK/limit-$variant.err" "refused: 32 links open, the most allowed" 5 ||
      fail "no refusal beyond the default of 32 links"
  else
    wait_for "$WORK/limit-$variant.err" "accept failed: Too many open files (accepting again" 5 ||
      fail "no report of the failed accept"
    [ "$(grep -c "accept failed" "$WORK/limit-$variant.err")" -eq 1 ] ||
      fail "the failed accept was reported more than once"
  fi
  stream "limit-$variant" "$PORT" 3 30
  kill "${PIDS[-1]}"
done

# 3. --max-links 2: a third connection is closed at once with a line; once one goes, a link
#    comes up again.
serve max --max-links 2
hold "$PORT" 2
exec {third}<>"/dev/tcp/127.0.0.1/$PORT" || fail "third connection not made"
closed_at_once "$third" || fail "the connection beyond --max-links was not closed"
exec {third}>&-
grep -q "refused: 2 links open, the most allowed (--max-links)" "$WORK/max.err" ||
  fail "no refusal line"
closed_at_once "${HELD[0]}" && fail "a link within the limit was closed"
release
sleep 0.2
stream max "$PORT" 3 30
kill "${PIDS[-1]}"

# 4. t7 line --max-links 1: the same for the line.
serve behind
timeout 60 "$T7" line --listen 127.0.0.1:0 --connect "127.0.0.1:$PORT" --latency 0 --bps 0 \
  --max-links 1 2>"$WORK/line.err" &
PIDS+=($!)
LINE_PORT=$(port "$WORK/line.err") || fail "t7 line did not listen"
hold "$LINE_PORT" 1
exec {second}<>"/dev/tcp/127.0.0.1/$LINE_PORT" || fail "second connection not made"
closed_at_once "$second" || fail "t7 line did not close the connection beyond --max-links"
exec {second}>&-
grep -q "refused: 1 link open" "$WORK/line.err" || fail "no refusal line from t7 line"
release
echo "ok"
