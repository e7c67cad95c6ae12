#!/usr/bin/env bash
# t7 serve in front of a backend, on the real clock over TCP on 127.0.0.1: the blocks go to the
# backend and its answers come back (exec: with a shell one-liner and with a Python backend,
# tcp: with the same backend listening); link events reach it as records; a backend that closes
# or cannot be reached ends its link with a reason. Every process is bounded in time and
# stopped by its own id at the end.
set -uo pipefail
T7=${1:?usage: backend_test.sh PATH_TO_T7}
HERE=$(cd "$(dirname "$0")" && pwd)
BACKEND="python3 $HERE/upper_backend.py"
source "$(dirname "$0")/../servers.sh"

# served NAME: the server has ended, with its backend, within 5 s of its one link.
served() {
  exits_within 5 || fail "$1: t7 serve did not exit after its link"
}

# lines FILE: how many lines the file has (0 while it does not exist).
lines() {
  if [ -e "$1" ]; then wc -l <"$1"; else echo 0; fi
}

# client NAME [until-end]: t7 connect sends $WORK/in and keeps its input open (10 s at most)
# until an answer has come for every line, or with until-end until the server's link has ended
# (it ends when its input has ended and its blocks are acknowledged); its output goes to
# $WORK/NAME.out.
client() {
  local name=$1 until=${2:-}
  local want
  want=$(lines "$WORK/in")
  {
    cat "$WORK/in"
    for _ in $(seq 200); do
      if [ -n "$until" ]; then
        grep -q "ended" "$WORK/$name.err" && break
      else
        [ "$(lines "$WORK/$name.out")" -ge "$want" ] && break
      fi
      sleep 0.05
    done
  } | timeout 20 "$T7" connect --db "$WORK/t7.db" "tcp:127.0.0.1:$PORT" \
    >"$WORK/$name.out" 2>"$WORK/$name-connect.err"
}

make_db
printf '0x0001 hello there\n0x0102 a second block\n0x0003 and a third\n' >"$WORK/in"
printf '0x0001\tHELLO THERE\n0x0102\tA SECOND BLOCK\n0x0003\tAND A THIRD\n' >"$WORK/upper"

# 1. The shell's cat as the backend: every record comes back as it went, so the blocks do; the
# records of t7 serve's own that it echoes (Up, and the Client record asked for) are passed over.
for asked in "" --client-record; do
  serve cat --once $asked --backend exec:cat
  client cat || fail "cat $asked: t7 connect exited $?"
  printf '0x0001\thello there\n0x0102\ta second block\n0x0003\tand a third\n' |
    diff -u - "$WORK/cat.out" || fail "cat $asked: the echoed blocks differ"
  served "cat $asked"
done

# 2. A process per link that answers in capitals and records what it got.
serve exec --once --backend "exec:$BACKEND $WORK/exec.log"
client exec || fail "exec: t7 connect exited $?"
diff -u "$WORK/upper" "$WORK/exec.out" || fail "exec: the answers differ"
wait_for "$WORK/exec.log" "^ended" || fail "exec: the backend got no ended record"
printf 'block 0001 hello there\nblock 0102 a second block\nblock 0003 and a third\n' \
  >"$WORK/blocks.want"
# records NAME [FIRST...]: the backend's log starts with the lines FIRST, then Up with the
# client's INIT record alone (64 bytes), then the blocks.
records() {
  local name=$1
  shift
  { printf '%s\n' "$@" "up 64"; cat "$WORK/blocks.want"; } >"$WORK/$name.want"
  head -n $(($# + 4)) "$WORK/$name.log" | diff -u "$WORK/$name.want" -
}
# Without --client-record the backend gets no Client record.
records exec || fail "exec: the records differ"
grep -q "^ended the client went" "$WORK/exec.log" || fail "exec: the ended record has no reason"
served exec

# 3. The same backend over TCP, with --client-record: a Client record names the client (t7
# connect's own address, as the server's line gives it) right before Up.
timeout 30 $BACKEND "$WORK/tcp.log" --listen >"$WORK/backend.port" 2>"$WORK/backend.err" &
PIDS+=($!)
wait_for "$WORK/backend.port" "[0-9]" || fail "tcp: the backend did not listen"
serve tcp --once --client-record --backend "tcp:127.0.0.1:$(cat "$WORK/backend.port")"
client tcp || fail "tcp: t7 connect exited $?"
diff -u "$WORK/upper" "$WORK/tcp.out" || fail "tcp: the answers differ"
peer=$(grep -Eo "connection 1 from tcp:127\.0\.0\.1:[0-9]+" "$WORK/tcp.err" | cut -d' ' -f4)
[ -n "$peer" ] || fail "tcp: the server did not log the connection's peer"
records tcp "client $peer" || fail "tcp: the records differ"
served tcp

# 4. A backend that closes after its second answer: both answers reach the client, then the
# link ends and the service says why.
serve closes --once --backend "exec:$BACKEND $WORK/closes.log --close-after 2"
client closes until-end
wait_for "$WORK/closes.err" "ended" || fail "closes: the link did not end"
head -2 "$WORK/upper" | diff -u - "$WORK/closes.out" || fail "closes: the answers differ"
grep -q "connection 1 ended: the backend exec:.* closed: Connection closed by the remote side" \
  "$WORK/closes.err" || fail "closes: the reason is not the backend's"
served closes

# 5. A backend that is not there: the link ends with the reason.
python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' \
  >"$WORK/free.port"
serve absent --once --backend "tcp:127.0.0.1:$(cat "$WORK/free.port")"
client absent until-end
wait_for "$WORK/absent.err" "ended" || fail "absent: the link did not end"
grep -q "connection 1 ended: cannot reach the backend tcp:127.0.0.1:[0-9]*: Connection refused" \
  "$WORK/absent.err" || fail "absent: the reason does not say the backend is unreachable"
served absent

# 6. A command that cannot run: the link ends with its exit status before the client's blocks
# are acknowledged, so the client is not told they reached it.
serve dead --once --backend exec:/nonexistent/prog
client dead until-end
status=$?
wait_for "$WORK/dead.err" "ended" || fail "dead: the link did not end"
[ "$status" -eq 1 ] || fail "dead: t7 connect exited $status, not 1"
grep -q "connection 1 ended: the backend exec:/nonexistent/prog ended as it started: .*its command exited with status 127" \
  "$WORK/dead.err" || fail "dead: the reason does not give the command's exit"
grep -q "t7: 0 blocks sent and acknowledged" "$WORK/dead-connect.err" ||
  fail "dead: the client was told its blocks were acknowledged"
served dead

# 7. A malformed backend is a usage error.
"$T7" serve --listen 127.0.0.1:0 --backend nothing:here 2>"$WORK/usage.err"
[ $? -eq 2 ] || fail "a malformed backend did not exit 2"
grep -q "neither tcp:HOST:PORT nor exec:COMMAND" "$WORK/usage.err" || fail "usage: no reason"
# So is a Client record without a backend to send it to.
"$T7" serve --listen 127.0.0.1:0 --client-record 2>"$WORK/usage.err"
[ $? -eq 2 ] || fail "--client-record without --backend did not exit 2"
grep -q "client-record requires --backend" "$WORK/usage.err" || fail "usage: no reason for --client-record"
echo "backend test passed"
