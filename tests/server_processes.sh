# server_processes.sh: sourced by the shell tests that run t7's servers as processes. Every
# process started goes into PIDS and is stopped by its own id by stop_servers; port FILE waits
# for the port that a server printed on standard error (servers bind port 0).
PIDS=()
stop_servers() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
}
port() {
  for _ in $(seq 100); do
    local p
    p=$(sed -n "s/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p" "$1")
    [ -n "$p" ] && { echo "$p"; return 0; }
    sleep 0.05
  done
  return 1
}
