#!/usr/bin/env bash
# Two t7 serve --proxy-protocol behind a real HAProxy on 127.0.0.1 (send-proxy-v2, health checks
# on /readyz of each server's metrics port): links spread over both; one server is drained by
# SIGTERM while its links carry blocks, and every block each server took comes back once and in
# order; new links go to the other; the drained server's log names each client by its own
# address, not HAProxy's, and so does the Client record each backend of the other gets (it runs
# its links through a backend per link, with --client-record). HAProxy runs in the foreground on ports of its own, from a config in the
# scratch folder; every process is bounded in time and stopped by its own id at the end.
set -uo pipefail
T7=${1:?usage: balancer_test.sh PATH_TO_T7 [PATH_TO_HAPROXY]}
HAPROXY=${2:-haproxy}
source "$(dirname "$0")/../servers.sh"
command -v "$HAPROXY" >/dev/null || fail "no $HAPROXY (Debian's haproxy: scripts/install-deps.sh)"

LINES=300        # blocks each streaming client sends
LINE_GAP_S=0.01  # between its blocks: about 3 s of traffic
STREAMING=6      # clients while both servers run
LATE=2           # clients after the drain has begun

# server NAME [OPTION...]: t7 serve behind the balancer; sets <NAME>_PORT, <NAME>_METRICS,
# <NAME>_SERVE and <NAME>_PID.
server() {
  serve "$1" --proxy-protocol --metrics 127.0.0.1:0 --drain 5 --threads 2 "${@:2}"
  local metrics
  metrics=$(metrics_port "$WORK/$1.err") || fail "$1: no metrics endpoint"
  printf -v "${1}_PORT" %s "$PORT"
  printf -v "${1}_METRICS" %s "$metrics"
  printf -v "${1}_SERVE" %s "$SERVE"
  printf -v "${1}_PID" %s "$SIGNAL_TO"
}

# free_port: a port on 127.0.0.1 that nothing listens on now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# client NAME: t7 connect through the balancer, fed LINES lines "0x0001 NAME-i" one every
# LINE_GAP_S; its echoes in $WORK/NAME.out.
client() {
  timeout 40 bash -c "for i in \$(seq $LINES); do echo \"0x0001 $1-\$i\"; sleep $LINE_GAP_S; done" |
    timeout 40 "$T7" connect --db "$WORK/t7.db" --linger 0.5 "tcp:127.0.0.1:$FRONT" \
      >"$WORK/$1.out" 2>"$WORK/$1-connect.err" &
  PIDS+=($!)
  CLIENT_PIDS+=($!)
  CLIENTS+=("$1")
}

# links_up NAME: links that came up on server NAME so far.
links_up() { grep -c "link up" "$WORK/$1.err"; }

make_db
server a
# b's links each get an echoing backend that logs its records to $WORK/b-PID.records (PID: the
# link's shell).
server b --client-record --backend \
  "exec:python3 $(dirname "$0")/upper_backend.py --as-is $WORK/b-\$\$.records"
FRONT=$(free_port)
cat >"$WORK/haproxy.cfg" <<EOF
global
  log stdout format raw local0
  maxconn 256
defaults
  mode tcp
  log global
  timeout connect 2s
  timeout client 60s
  timeout server 60s
  retries 3
  option redispatch
frontend links
  bind 127.0.0.1:$FRONT
  option logasap
  log-format "client %ci:%cp server %s"
  default_backend t7
backend t7
  balance roundrobin
  option httpchk GET /readyz
  default-server send-proxy-v2 check inter 200ms fall 1 rise 2
  server a 127.0.0.1:$a_PORT check port $a_METRICS
  server b 127.0.0.1:$b_PORT check port $b_METRICS
EOF
"$HAPROXY" -c -q -f "$WORK/haproxy.cfg" >"$WORK/haproxy-check.err" 2>&1 ||
  fail "HAProxy refuses its config: $(cat "$WORK/haproxy-check.err")"
timeout 60 "$HAPROXY" -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.log" 2>"$WORK/haproxy.err" &
PIDS+=($!)
# listening PORT: something listens on 127.0.0.1:PORT (from /proc/net/tcp, so that no test
# connection goes through HAProxy to a server).
listening() {
  awk -v port="$(printf '%04X' "$1")" '$4 == "0A" && $2 == "0100007F:" port { found = 1 } END { exit !found }' /proc/net/tcp
}
for _ in $(seq 100); do
  listening "$FRONT" && break
  sleep 0.05
done
listening "$FRONT" || fail "HAProxy does not listen on $FRONT"
[ "$(http_status "$a_METRICS" /readyz)" = 200 ] || fail "a: /readyz is not 200 before the drain"
[ "$(http_status "$a_METRICS" /healthz)" = 200 ] || fail "a: /healthz is not 200"

# 1. Links spread over both servers while they stream.
CLIENTS=()
CLIENT_PIDS=()
for k in $(seq $STREAMING); do client "s$k"; done
for _ in $(seq 100); do
  [ "$(links_up a)" -ge 2 ] && [ "$(links_up b)" -ge 2 ] && break
  sleep 0.05
done
[ "$(links_up a)" -ge 2 ] && [ "$(links_up b)" -ge 2 ] ||
  fail "links did not spread: $(links_up a) on a, $(links_up b) on b"

# 2. Server a is drained while its links run; /readyz is no longer 200 (503 while it drains,
# nothing once it has gone). Its links carry on to their end within the drain.
sleep 1
kill -TERM "$a_PID"
wait_for "$WORK/a.err" "stopping:" || fail "a: no drain after SIGTERM"
ready=$(http_status "$a_METRICS" /readyz)
[ "$ready" = 503 ] || [ "$ready" = gone ] || fail "a: /readyz is $ready while draining"

# 3. New links go to b.
before_b=$(links_up b)
for k in $(seq $LATE); do client "late$k"; done
for _ in $(seq 100); do
  [ "$(links_up b)" -ge $((before_b + LATE)) ] && break
  sleep 0.05
done
[ "$(links_up b)" -ge $((before_b + LATE)) ] || fail "the late links did not come up on b"

SERVE=$a_SERVE
exits_within 10 || fail "a: t7 serve did not exit after its drain"
[ "$STATUS" -eq 0 ] || fail "a: t7 serve exited $STATUS after SIGTERM"
for pid in "${CLIENT_PIDS[@]}"; do wait "$pid" 2>/dev/null; done  # the clients end
kill -TERM "$b_PID"
SERVE=$b_SERVE
exits_within 10 || fail "b: t7 serve did not exit"

# Every block each server took came back once and in order: each client's echoes are the
# first of its lines, and each link's end says as many blocks out as in (the client may close
# before its acknowledgement of the last echo has gone).
taken=0
for c in "${CLIENTS[@]}"; do
  got=$(wc -l <"$WORK/$c.out")
  seq "$got" | awk -v c="$c" '{print "0x0001\t" c "-" $1}' | cmp -s - "$WORK/$c.out" ||
    fail "$c: its echoes are not its first $got lines, once and in order"
  taken=$((taken + got))
done
for c in "${CLIENTS[@]}"; do
  case $c in late*) [ "$(wc -l <"$WORK/$c.out")" -eq $LINES ] || fail "$c: not every echo on b" ;; esac
done
served=0
for s in a b; do
  while read -r line; do
    [[ $line =~ "ended: "(.*)" ("([0-9]+)" blocks in, "([0-9]+)" out of which "([0-9]+)" acknowledged" ]] ||
      fail "$s: an end line without figures: $line"
    in=${BASH_REMATCH[2]} out=${BASH_REMATCH[3]} acked=${BASH_REMATCH[4]}
    [ "$in" -eq "$out" ] && [ "$acked" -le "$out" ] || fail "$s: $in in, $out out, $acked acknowledged: $line"
    served=$((served + in))
  done < <(grep "connection [0-9]* ended" "$WORK/$s.err")
done
[ "$served" -eq "$taken" ] || fail "the servers took $served blocks, the clients got $taken echoes"
grep -Eq "stopping: [1-9][0-9]* links drain" "$WORK/a.err" || fail "a: no link ran into the drain"

# The drained server names each client as HAProxy saw it, through HAProxy's own address.
clients_of_a=$(sed -n 's/^client \(127\.0\.0\.1:[0-9]*\) server a$/\1/p' "$WORK/haproxy.log")
[ -n "$clients_of_a" ] || fail "HAProxy logged no client of a"
for address in $clients_of_a; do
  line=$(grep "from tcp:$address through 127.0.0.1:" "$WORK/a.err") ||
    fail "a does not name its client $address"
  [[ $line != *"through $address"* ]] || fail "a names HAProxy as the client: $line"
done
# Each backend of b got a Client record that names its client as HAProxy saw it, then Up with
# the INIT record alone.
clients_of_b=$(sed -n 's/^client \(127\.0\.0\.1:[0-9]*\) server b$/\1/p' "$WORK/haproxy.log")
[ -n "$clients_of_b" ] || fail "HAProxy logged no client of b"
for address in $clients_of_b; do
  printf 'client tcp:%s\nup 64\n' "$address" >"$WORK/b.want"
  found=
  for records in "$WORK"/b-*.records; do
    head -2 "$records" | cmp -s - "$WORK/b.want" && found=$records
  done
  [ -n "$found" ] || fail "no backend of b got a Client record for $address, then Up"
done
[ "$(echo "$clients_of_b" | wc -l)" -eq "$(ls "$WORK"/b-*.records | wc -l)" ] ||
  fail "b's backends do not match its clients one to one"
echo "balancer test passed"
