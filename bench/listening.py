"""The one wait of the benchmark scripts for a server they started: its standard error's
"listening on 127.0.0.1:PORT" line, within a time limit."""
import os
import re
import time

LISTENING = re.compile(rb"listening on 127\.0\.0\.1:(\d+)")


def port_of(server, what, limit_s):
    """The port a server started with stderr=PIPE says it listens on; kills it and raises
    RuntimeError when it says none within limit_s or exits first."""
    os.set_blocking(server.stderr.fileno(), False)
    seen, end = b"", time.monotonic() + limit_s
    while time.monotonic() < end and server.poll() is None:
        seen += server.stderr.read() or b""
        found = LISTENING.search(seen)
        if found:
            return int(found.group(1))
        time.sleep(0.02)
    server.kill()
    raise RuntimeError(f"{what} did not listen: {seen.decode(errors='replace')}")
