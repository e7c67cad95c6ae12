# listen_port.sh, sourced by the shell tests: listen_port FILE prints the port that a t7 server
# (serve, line) bound on 127.0.0.1 and named on standard error, redirected to FILE; it waits up
# to 5 s for the line and fails when none comes.
listen_port() {
  local port
  for _ in $(seq 100); do
    port=$(sed -n "s/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p" "$1")
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.05
  done
  return 1
}
