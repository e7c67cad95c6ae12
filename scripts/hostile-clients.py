#!/usr/bin/env python3
"""hostile-clients.py: hostile clients against a running `t7 serve` on 127.0.0.1, bounded in
time and traffic, then a well-behaved `t7 connect` that must still get every block through.

  scripts/hostile-clients.py --port P [--seconds S] [--t7 build/sanitize/bin/t7]
                             [--metrics-port M]

Attacks, each for its share of the time: random bytes, frames with bad CRCs, headers with the
length fields 1018, 1019 and 65535, endless modem text, one byte a second, connections opened and
closed at a high rate, the repeated frame start 5A 11 22 03 FA, and, with --metrics-port,
malformed, slow and many requests to the metrics endpoint. Exit 0 when the server still answered
and the last client got its blocks through; 1 otherwise, with what failed.
"""
import argparse
import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from t7_frames import FRAME_END, FRAME_START, frame  # noqa: E402

HOST = "127.0.0.1"  # never anywhere else
MAX_BYTES_PER_CONNECTION = 4 * 1024 * 1024  # traffic bound of one hostile connection
CONNECT_TIMEOUT = 5.0


def connect():
    s = socket.create_connection((HOST, PORT), timeout=CONNECT_TIMEOUT)
    s.settimeout(0.5)
    return s


def drain(s):
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass


def stream(until, make_chunk, pause=0.0):
    """One connection that sends make_chunk() until the time is up or the server closes."""
    sent = 0
    try:
        s = connect()
    except OSError as e:
        return f"connect: {e}"
    reader = threading.Thread(target=drain, args=(s,), daemon=True)
    reader.start()
    try:
        while time.monotonic() < until and sent < MAX_BYTES_PER_CONNECTION:
            chunk = make_chunk()
            s.sendall(chunk)
            sent += len(chunk)
            if pause:
                time.sleep(pause)
    except OSError:
        pass  # the server may end a hostile link: that is its right
    finally:
        s.close()
    return None


rng = random.Random(7)


def random_bytes():
    return bytes(rng.getrandbits(8) for _ in range(1024))


def bad_crcs():
    return b"".join(frame(0xA0, 16 + i % 100, 127, os.urandom(64), good=False) for i in range(8))


def lengths():
    out = b""
    for length in (1018, 1019, 65535):
        out += bytes([FRAME_START, 0, 0]) + struct.pack(">H", length)
        if length == 1018:
            out += os.urandom(length) + bytes([FRAME_END])
    return out


def modem_text():
    return b"RING\r\nCONNECT 33600\r\n" + b"A" * 300 + b"\r\n"


def amplification():
    return bytes([0x5A, 0x11, 0x22, 0x03, 0xFA]) * 200


def slow_bytes(until):
    """A frame's header and body one byte a second."""
    data = frame(0xA3, 127, 127, bytes(64))
    try:
        s = connect()
    except OSError as e:
        return f"connect: {e}"
    try:
        for b in data:
            if time.monotonic() >= until:
                break
            s.sendall(bytes([b]))
            time.sleep(1.0)
    except OSError:
        pass
    finally:
        s.close()
    return None


def churn(until, limit=5000):
    """Connections opened and closed as fast as they go, some with a byte or an INIT first."""
    n = 0
    init = frame(0xA3, 127, 127, bytes(64))
    while time.monotonic() < until and n < limit:
        try:
            s = socket.create_connection((HOST, PORT), timeout=CONNECT_TIMEOUT)
            if n % 3 == 1:
                s.sendall(b"Z")
            elif n % 3 == 2:
                s.sendall(init)
            if n % 5 == 0:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # reset
            s.close()
        except OSError:
            time.sleep(0.01)
        n += 1
    return None


def metrics_attacks(until, port):
    """Garbage, a request one byte a second, and many idle connections to the metrics port."""
    idle = []
    try:
        for _ in range(200):
            idle.append(socket.create_connection((HOST, port), timeout=CONNECT_TIMEOUT))
    except OSError:
        pass
    for request in (b"GARBAGE\r\n\r\n", b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\n\r\n",
                    b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + b"X: y\r\n" * 2000 + b"\r\n"):
        try:
            s = socket.create_connection((HOST, port), timeout=CONNECT_TIMEOUT)
            s.sendall(request)
            s.settimeout(2)
            try:
                s.recv(65536)
            except OSError:
                pass
            s.close()
        except OSError:
            pass
    try:
        s = socket.create_connection((HOST, port), timeout=CONNECT_TIMEOUT)
        for b in b"GET /metrics HTTP/1.1\r\n":
            if time.monotonic() >= until:
                break
            s.sendall(bytes([b]))
            time.sleep(1.0)
        s.close()
    except OSError:
        pass
    for s in idle:
        s.close()
    return None


def metrics_ok(port):
    try:
        s = socket.create_connection((HOST, port), timeout=CONNECT_TIMEOUT)
        s.settimeout(10)
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        return data.startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def main():
    global PORT
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--t7", default="build/sanitize/bin/t7")
    parser.add_argument("--metrics-port", type=int)
    args = parser.parse_args()
    PORT = args.port
    until = time.monotonic() + args.seconds
    jobs = []
    for maker in (random_bytes, bad_crcs, lengths, modem_text, amplification):
        for _ in range(4):
            jobs.append(threading.Thread(target=stream, args=(until, maker), daemon=True))
    for _ in range(8):
        jobs.append(threading.Thread(target=slow_bytes, args=(until,), daemon=True))
    jobs.append(threading.Thread(target=churn, args=(until,), daemon=True))
    if args.metrics_port:
        jobs.append(threading.Thread(target=metrics_attacks, args=(until, args.metrics_port),
                                     daemon=True))
    for job in jobs:
        job.start()
    for job in jobs:
        job.join(timeout=max(0.0, until - time.monotonic()) + 30)
    failures = []
    if any(job.is_alive() for job in jobs):
        failures.append("a hostile client did not finish in time")
    if args.metrics_port and not metrics_ok(args.metrics_port):
        failures.append("the metrics endpoint no longer answers")
    lines = "".join(f"0x{0x100 + i:04X} block {i} after the attack\n" for i in range(20))
    home = tempfile.TemporaryDirectory()
    db = os.path.join(home.name, "t7.db")
    init = "hex:" + "00" * 64  # the INIT record of a client
    try:
        subprocess.run([args.t7, "db", "--db", db, "set", "0x14000006", init], check=True,
                       capture_output=True, timeout=30)
        done = subprocess.run([args.t7, "connect", "--db", db, f"tcp:{HOST}:{PORT}"],
                              input=lines.encode(), capture_output=True, timeout=60)
        if done.returncode != 0:
            failures.append(f"t7 connect after the attack exited {done.returncode}: "
                            f"{done.stderr.decode(errors='replace').strip()}")
    except subprocess.TimeoutExpired:
        failures.append("t7 connect after the attack hung (60 s)")
    except subprocess.CalledProcessError as e:
        failures.append(f"t7 db set failed: {e.stderr.decode(errors='replace').strip()}")
    finally:
        home.cleanup()
    for failure in failures:
        print(f"hostile-clients: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
