#!/usr/bin/env python3
"""An idle link costs nothing: t7 connect on t7 serve through a relay that counts every byte
either way. Once a block has been echoed and acknowledged, the link stays up for longer than an
idle heartbeat's period and than the server's silent limit with not one byte on the wire, and a
block after the pause is still echoed. The server's socket carries TCP keepalive with the
options given, so a peer that goes without a word is still found. On 127.0.0.1; bounded in time;
every process is stopped."""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

from serve_util import make_db, pump, wait_for

T7 = sys.argv[1]
BOUND_S = 20
SILENT_LIMIT_S = 2   # the server's silent limit: the pause is longer
IDLE_S = 4           # longer than the silent limit and than the old 3 s heartbeat period
SETTLE_S = 2         # the echo is acknowledged (the module answers the 1 s stall probe)
KEEPALIVE_IDLE_S = 7  # told apart from the default on the socket's timer


def relay(server_port, counted, lock):
    """A listener that passes one connection on to the server, counting bytes both ways."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(BOUND_S)

    def run():
        client, _ = listener.accept()
        listener.close()
        upstream = socket.create_connection(("127.0.0.1", server_port), BOUND_S)
        def count(data):
            with lock:
                counted[0] += len(data)

        for a, b in ((client, upstream), (upstream, client)):
            threading.Thread(target=pump, args=(a, b, count), daemon=True).start()

    threading.Thread(target=run, daemon=True).start()
    return listener.getsockname()[1]


def read_line(stream, deadline):
    line = b""
    while not line.endswith(b"\n"):
        if time.monotonic() > deadline:
            sys.exit("FAIL: no echo within %d s" % BOUND_S)
        chunk = stream.read1(1) if hasattr(stream, "read1") else stream.read(1)
        if not chunk:
            sys.exit("FAIL: t7 connect ended its output early")
        line += chunk
    return line.decode()


def main():
    with tempfile.TemporaryDirectory() as work:
        db = make_db(T7, work)
        log = os.path.join(work, "serve.err")
        serve = connect = None
        try:
            with open(log, "w") as err:
                serve = subprocess.Popen([T7, "serve", "--listen", "127.0.0.1:0", "--silent-limit",
                                          str(SILENT_LIMIT_S), "--keepalive-idle",
                                          str(KEEPALIVE_IDLE_S)], stderr=err)
            port = int(wait_for(log, r"listening on 127\.0\.0\.1:(\d+)").group(1))
            counted, lock = [0], threading.Lock()
            relay_port = relay(port, counted, lock)
            connect = subprocess.Popen([T7, "connect", "--db", db, "--linger", "0.5",
                                        "tcp:127.0.0.1:%d" % relay_port], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + BOUND_S
            connect.stdin.write(b"1 before the pause\n")
            connect.stdin.flush()
            line = read_line(connect.stdout, deadline)
            assert line == "0x0001\tbefore the pause\n", line
            time.sleep(SETTLE_S)

            timers = subprocess.run(["ss", "-tnoH", "state", "established",
                                     "( sport = :%d )" % port], capture_output=True, text=True,
                                    timeout=BOUND_S).stdout
            # e.g. "timer:(keepalive,6.496ms,0)" or "(keepalive,59sec,0)": what is left of the idle
            found = re.search(r"timer:\(keepalive,(\d+)[^,]*,", timers)
            assert found, "no keepalive on the server's socket: " + timers
            assert "min" not in found.group(0) and int(found.group(1)) <= KEEPALIVE_IDLE_S, timers

            with lock:
                before = counted[0]
            time.sleep(IDLE_S)
            with lock:
                during = counted[0] - before
            assert during == 0, "%d bytes on an idle link in %d s" % (during, IDLE_S)

            connect.stdin.write(b"1 after the pause\n")
            connect.stdin.flush()
            line = read_line(connect.stdout, time.monotonic() + BOUND_S)
            assert line == "0x0001\tafter the pause\n", line
            connect.stdin.close()
            status = connect.wait(BOUND_S)
            assert status == 0, "t7 connect exited %d" % status
            with open(log) as f:
                text = f.read()
            assert "nothing heard within the silent limit" not in text, text
            print("idle link test passed")
        finally:
            for process in (connect, serve):
                if process is not None and process.poll() is None:
                    process.kill()
                    process.wait(BOUND_S)


if __name__ == "__main__":
    main()
