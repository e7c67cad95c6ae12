#!/usr/bin/env python3
"""t7 serve --proxy-protocol on 127.0.0.1, without a balancer: a relay stands in for one and
writes a v1 or v2 header in the same segment as the client's first bytes, so the link must start
right behind the header; the link is named by the client the header gives (log, JSON, capture,
and, with --client-record, a backend's Client record). A connection with a bad header, or with none in time, is closed and
logged and counted as refused; a stop does not wait for a connection still without its header.
Bounded in time; every process is stopped."""
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from serve_util import make_db, pump, wait_for

T7 = sys.argv[1]
UPPER_BACKEND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "upper_backend.py")
BOUND_S = 15
HEADER_LIMIT_S = 5  # the server's time limit for a header
CLIENT = ("203.0.113.7", 40312)
V1 = b"PROXY TCP4 203.0.113.7 192.0.2.1 40312 5190\r\n"
V2 = (b"\r\n\r\n\x00\r\nQUIT\n" + bytes([0x21, 0x11]) + struct.pack(">H", 12) +
      socket.inet_aton("203.0.113.7") + socket.inet_aton("192.0.2.1") + struct.pack(">HH", 40312, 5190))


def relay(server_port, header, counted):
    """A listener that passes one connection on to the server, its header in front of the
    client's first bytes in one write; the sizes of the client's writes go to counted. Its port."""
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(BOUND_S)

    def run():
        client, _ = listener.accept()
        listener.close()
        first = client.recv(65536)
        upstream = socket.create_connection(("127.0.0.1", server_port), BOUND_S)
        upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        upstream.sendall(header + first)
        counted.append(len(first))
        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()
        pump(client, upstream, lambda data: counted.append(len(data)))

    threading.Thread(target=run, daemon=True).start()
    return listener.getsockname()[1]


def closed_by_server(connection):
    """True once the server has closed the connection (a reset, when bytes were left unread)."""
    connection.settimeout(BOUND_S)
    try:
        return connection.recv(100) == b""
    except ConnectionResetError:
        return True


def refused(metrics_port):
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % metrics_port,
                                timeout=BOUND_S) as answer:
        found = re.search(r"^t7_serve_links_refused_total (\d+)", answer.read().decode(), re.M)
    return int(found.group(1))


def main():
    with tempfile.TemporaryDirectory() as work:
        db = make_db(T7, work)
        log = os.path.join(work, "serve.err")
        reports = os.path.join(work, "serve.jsonl")
        capture = os.path.join(work, "serve.pcapng")
        with open(log, "w") as err, open(reports, "w") as out:
            serve = subprocess.Popen([T7, "serve", "--listen", "127.0.0.1:0", "--proxy-protocol",
                                      "--metrics", "127.0.0.1:0", "--threads", "2", "--json",
                                      "--capture", capture],
                                     stderr=err, stdout=out)
        try:
            port = int(wait_for(log, r"listening on 127\.0\.0\.1:(\d+)").group(1))
            metrics = int(wait_for(log, r"metrics on http://127\.0\.0\.1:(\d+)/").group(1))

            # A link behind each version of the header, named by the client it gives; every
            # byte behind the header is the link's.
            for number, header in ((1, V1), (2, V2)):
                counted = []
                front = relay(port, header, counted)
                lines = b"".join(b"0x0001 v%d-%d\n" % (number, i) for i in range(20))
                run = subprocess.run([T7, "connect", "--db", db, "--linger", "0.5",
                                      "tcp:127.0.0.1:%d" % front], input=lines,
                                     capture_output=True, timeout=BOUND_S)
                assert run.stdout == lines.replace(b"0x0001 ", b"0x0001\t"), \
                    (number, run.stdout, run.stderr)
                wait_for(log, r"connection %d from tcp:203\.0\.113\.7:40312 through "
                              r"127\.0\.0\.1:\d+" % number)
                report = json.loads(wait_for(reports, r'.*"connection":%d,.*' % number).group(0))
                assert report["peer"] == "tcp:203.0.113.7:40312", report
                assert report["bytes"]["in"] == sum(counted), (report["bytes"], sum(counted))

            # No header, and no header in time: closed, logged, refused.
            with socket.create_connection(("127.0.0.1", port), BOUND_S) as bad:
                bad.sendall(b"\x16\x10\x02 a link without a header")
                assert closed_by_server(bad), "a connection without a header was served"
            wait_for(log, r"connection from 127\.0\.0\.1:\d+ closed: no PROXY protocol header")
            started = time.monotonic()
            with socket.create_connection(("127.0.0.1", port), BOUND_S) as silent:
                assert closed_by_server(silent)
                waited = time.monotonic() - started
                assert waited >= HEADER_LIMIT_S - 1, "closed after %.1f s" % waited
            wait_for(log, r"closed: no PROXY header within %d s" % HEADER_LIMIT_S)
            deadline = time.monotonic() + BOUND_S  # the figures are made afresh every second
            while refused(metrics) != 2 and time.monotonic() < deadline:
                time.sleep(0.1)
            assert refused(metrics) == 2, refused(metrics)

            # A stop does not wait for a connection still without its header.
            pending = socket.create_connection(("127.0.0.1", port), BOUND_S)
            time.sleep(0.2)
            serve.send_signal(signal.SIGTERM)
            assert serve.wait(timeout=HEADER_LIMIT_S - 2) == 0
            pending.close()
            wait_for(log, r"2 connections served")
            with open(capture, "rb") as f:  # each connection's interface is named by its client
                assert f.read().count(b"tcp:203.0.113.7:40312") == 2, "the capture names no client"

            # A backend gets Up with the INIT record alone; with --client-record, a Client record
            # that names the client the header gave comes right before it.
            backend_log = os.path.join(work, "backend.log")
            backend = "exec:python3 %s %s" % (UPPER_BACKEND, backend_log)
            for option, first in (([], "up 64\n"),
                                  (["--client-record"],
                                   "client tcp:203.0.113.7:40312\nup 64\n")):
                with open(log, "w") as err:
                    serve = subprocess.Popen([T7, "serve", "--listen", "127.0.0.1:0", "--once",
                                              "--proxy-protocol", "--backend", backend] + option,
                                             stderr=err)
                port = int(wait_for(log, r"listening on 127\.0\.0\.1:(\d+)").group(1))
                run = subprocess.run([T7, "connect", "--db", db, "--linger", "0.5",
                                      "tcp:127.0.0.1:%d" % relay(port, V2, [])],
                                     input=b"0x0001 hi\n", capture_output=True, timeout=BOUND_S)
                assert run.stdout == b"0x0001\tHI\n", (run.stdout, run.stderr)
                assert serve.wait(timeout=BOUND_S) == 0
                with open(backend_log) as f:
                    records = f.read()
                assert records.startswith(first + "block 0001 hi\n"), (option, records)
        finally:
            if serve.poll() is None:
                serve.kill()
                serve.wait()
    print("proxy protocol test passed")


if __name__ == "__main__":
    main()
