"""What the Python tests share: the real t7 serve on 127.0.0.1 port 0, stopped at the end, and
a bound on every asyncio test."""

import asyncio
import os
import re
import signal
import subprocess
import time

import pytest
from hypothesis import settings

PROGRAM = os.environ.get("T7_PROGRAM", "t7")
LISTENING = re.compile(rb"listening on 127\.0\.0\.1:(\d+)")
START_SECONDS = 10
STOP_SECONDS = 5
TEST_SECONDS = 60

# Bounded examples, no database left in the tree, no deadline on a loaded machine.
settings.register_profile("t7", max_examples=20, deadline=None, database=None)
settings.load_profile("t7")


class Server:
    """One t7 serve; port once it listens."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen(
            [PROGRAM, "serve", "--listen", "127.0.0.1:0", "--threads", "1", *arguments],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.port = self._port()
        self.address = f"tcp:127.0.0.1:{self.port}"

    def _port(self):
        end = time.monotonic() + START_SECONDS
        seen = b""
        os.set_blocking(self.process.stderr.fileno(), False)
        while time.monotonic() < end:
            seen += self.process.stderr.read() or b""
            found = LISTENING.search(seen)
            if found:
                return int(found.group(1))
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        self.stop()
        raise RuntimeError(f"t7 serve did not listen: {seen.decode(errors='replace')}")

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(STOP_SECONDS)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self.kill()
        self.process.stderr.close()


@pytest.fixture
def server_factory():
    started = []

    def start(*arguments):
        server = Server(*arguments)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture(scope="module")
def echo():
    server = Server("--service", "echo")
    yield server
    server.stop()


def run(coroutine, seconds=TEST_SECONDS):
    """Runs a test's coroutine on a fresh loop, for seconds at most."""
    async def bounded():
        async with asyncio.timeout(seconds):
            return await coroutine
    return asyncio.run(bounded())
