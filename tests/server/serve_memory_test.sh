#!/usr/bin/env bash
# On the real clock, over TCP on 127.0.0.1: t7 serve with a small --max-memory and clients that
# send fast while their readers pause (they take none of the echoes for a while). The bytes
# held (its metric) and the server's RSS stay near the limit, links are held meanwhile, and once
# the readers go on every block arrives once and in order. Every process is bounded in time and
# stopped by its own id at the end.
set -uo pipefail
T7=${1:?usage: serve_memory_test.sh PATH_TO_T7 [plain|sanitized]}
BUILD=${2:-plain}
source "$(dirname "$0")/../servers.sh"

LIMIT=2097152  # --max-memory 2M
CLIENTS=6
LINES=20000  # 112-byte blocks: some 20 MB held in all, were nothing bounded
PAUSE=4      # seconds the readers take nothing

# metric PORT NAME: the value of one sample of the server's /metrics.
metric() {
  python3 - "$1" "$2" <<'PY'
import sys, urllib.request
text = urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/metrics", timeout=5).read().decode()
print(next(int(float(l.split()[1])) for l in text.splitlines() if l.startswith(sys.argv[2] + " ")))
PY
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$SIGNAL_TO/status"; }

make_db
serve memory --threads 2 --max-memory 2M --metrics 127.0.0.1:0
METRICS=$(metrics_port "$WORK/memory.err") || fail "no metrics endpoint"
[ "$(metric "$METRICS" t7_serve_memory_limit_bytes)" -eq "$LIMIT" ] || fail "the limit is not 2M"
BASE_KB=$(rss_kb)

seq 1 "$LINES" | awk '{printf "1 %0100d-%06d\n", 0, $1}' >"$WORK/in"
CONNECTS=()
for c in $(seq "$CLIENTS"); do
  timeout 60 "$T7" connect --db "$WORK/t7.db" --linger 0.5 "tcp:127.0.0.1:$PORT" <"$WORK/in" \
    2>"$WORK/connect$c.err" | { sleep "$PAUSE"; cat; } >"$WORK/out$c" &
  CONNECTS+=($!)
  PIDS+=($!)
done

# While they run: the largest figures seen.
max_held=0 max_rss=0 max_links=0
while :; do
  running=0
  for pid in "${CONNECTS[@]}"; do kill -0 "$pid" 2>/dev/null && running=1; done
  [ "$running" -eq 1 ] || break
  held=$(metric "$METRICS" t7_serve_memory_held_bytes) || fail "no metrics"
  links=$(metric "$METRICS" t7_serve_links_held) || fail "no metrics"
  rss=$(rss_kb)
  ((held > max_held)) && max_held=$held
  ((links > max_links)) && max_links=$links
  ((rss > max_rss)) && max_rss=$rss
  sleep 0.1
done
for c in $(seq "$CLIENTS"); do
  wait "${CONNECTS[$((c - 1))]}" || fail "client $c: t7 connect exited $?"
  sed 's/^1 /0x0001\t/' "$WORK/in" | cmp -s - "$WORK/out$c" ||
    fail "client $c: $(wc -l <"$WORK/out$c") lines back, not all $LINES once and in order"
done
echo "held at most $max_held bytes, $max_links links held, RSS $BASE_KB kB to $max_rss kB"
((max_links > 0)) || fail "no link was held"
# The account may pass the limit by what the links take in between two of its sums.
((max_held <= 3 * LIMIT)) || fail "the server held $max_held bytes against a limit of $LIMIT"
# The sanitizers' own memory (a quarantine of freed blocks) makes RSS no measure under them.
[ "$BUILD" = sanitized ] || ((max_rss - BASE_KB <= 4 * LIMIT / 1024)) ||
  fail "the server's RSS grew from $BASE_KB kB to $max_rss kB against a limit of $LIMIT bytes"
# The figures are made afresh every second: they come to nothing within a few.
for _ in $(seq 50); do
  [ "$(metric "$METRICS" t7_serve_memory_held_bytes)" -eq 0 ] &&
    [ "$(metric "$METRICS" t7_serve_links_held)" -eq 0 ] && break
  sleep 0.1
done
[ "$(metric "$METRICS" t7_serve_memory_held_bytes)" -eq 0 ] || fail "bytes still held at the end"
[ "$(metric "$METRICS" t7_serve_links_held)" -eq 0 ] || fail "links still held at the end"
echo "ok"
