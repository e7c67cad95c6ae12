"""What the Python tests of t7 serve share: waiting for what a server prints, a relay's pump."""
import os
import re
import socket
import subprocess
import sys
import time

BOUND_S = 10


def wait_for(path, pattern, bound=BOUND_S):
    """The first match of pattern in the file at path, within bound seconds; else the test fails
    with the file's text."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        with open(path) as f:
            found = re.search(pattern, f.read())
        if found:
            return found
        time.sleep(0.05)
    with open(path) as f:
        sys.exit("FAIL: no %r in %s:\n%s" % (pattern, path, f.read()))


def make_db(t7, work):
    """A database in work with the 64-byte record that t7 connect sends in its INIT; its path."""
    db = os.path.join(work, "t7.db")
    subprocess.run([t7, "db", "--db", db, "set", "0x14000006", "hex:" + "00" * 64],
                   check=True, stdout=subprocess.DEVNULL, timeout=BOUND_S)
    return db


def pump(source, sink, on_data=None):
    """Passes what source sends on to sink until either ends (each piece to on_data first, if
    given), then shuts both down."""
    try:
        while data := source.recv(65536):
            if on_data is not None:
                on_data(data)
            sink.sendall(data)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
