"""The Python far end (examples/python/echo_server.py on t7.serve) against the real t7 connect
and t7 load on 127.0.0.1: every block echoed once and in order, a few links at once, and the
server's clean exit on SIGTERM."""

import asyncio
import json
import os
import pathlib
import random
import signal
import subprocess
import sys

import pytest

import t7
from conftest import PROGRAM, STOP_SECONDS, Server, run

SOURCE = pathlib.Path(os.environ.get("T7_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
ECHO_SERVER = SOURCE / "examples" / "python" / "echo_server.py"
RUN_SECONDS = 60
BLOCKS = 300


class PythonServer(Server):
    """echo_server.py as a child process; port once it listens."""

    def __init__(self):
        self.process = subprocess.Popen(
            [sys.executable, str(ECHO_SERVER), "127.0.0.1", "0"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.port = self._port()
        self.address = f"tcp:127.0.0.1:{self.port}"


@pytest.fixture(scope="module")
def far_end():
    server = PythonServer()
    yield server
    server.stop()


@pytest.fixture(scope="module")
def database(tmp_path_factory):
    path = tmp_path_factory.mktemp("db") / "t7.db"
    subprocess.run([PROGRAM, "db", "init", "--db", str(path)], check=True,
                   capture_output=True, timeout=RUN_SECONDS)
    return path


def test_t7_connect_gets_every_block_back_once_and_in_order(far_end, database):
    chance = random.Random(22)
    lines = [f"0x{chance.randrange(1 << 16):04X}\t{chance.randbytes(chance.randrange(118)).hex()}"
             for _ in range(BLOCKS)]
    done = subprocess.run([PROGRAM, "connect", "--db", str(database), "--hex", "--linger", "1",
                           far_end.address], input="\n".join(lines) + "\n", capture_output=True,
                          text=True, timeout=RUN_SECONDS)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == lines


def test_t7_load_finds_no_block_wrong_on_a_few_links(far_end):
    done = subprocess.run([PROGRAM, "load", "--links", "4", "--rate", "50", "--duration", "2",
                           "--json", far_end.address], capture_output=True, text=True,
                          timeout=RUN_SECONDS)
    assert done.returncode == 0, done.stderr
    figures = json.loads(done.stdout)
    assert figures["links_up"] == 4 and not any(figures["errors"].values())
    assert figures["blocks_sent"] > 0 and figures["blocks_echoed"] == figures["blocks_sent"]


def test_the_server_exits_0_on_sigterm():
    server = PythonServer()
    try:
        server.process.send_signal(signal.SIGTERM)
        assert server.process.wait(STOP_SECONDS) == 0
    finally:
        server.stop()


async def serving(handler):
    """t7.serve on a free port in this loop: (the task, its address)."""
    listening = asyncio.get_running_loop().create_future()
    task = asyncio.ensure_future(t7.serve(handler, "127.0.0.1", 0, ready=listening.set_result))
    host, port = await listening
    return task, f"tcp:{host}:{port}"


def test_a_session_sees_the_init_and_outlives_a_client_that_closes_mid_transfer():
    seen = []

    async def handler(session):
        seen.append(session.init)
        try:
            async for token, data in session:
                await session.send(token, data)
        finally:  # the end comes to the loop or to a send (as t7.Stopped)
            seen.append(session.reason)

    async def scenario():
        task, address = await serving(handler)
        try:
            init = bytes(range(64))
            async with await t7.open_link(address, init=init) as link:
                for token in range(50):
                    await link.send(token, bytes([token]) * token)
                assert [await link.receive() for _ in range(50)] == [
                    (token, bytes([token]) * token) for token in range(50)]
            assert seen[0][:16] == init[:16]
            # A client that closes with blocks in flight ends its session; the server serves on.
            link = await t7.open_link(address)
            for token in range(20):
                await link.send(token, bytes(100))
            await link.close()
            while len(seen) < 4:
                await asyncio.sleep(0.05)
            assert isinstance(seen[-1], str)
            async with await t7.open_link(address) as link:
                await link.send(7, b"still served")
                assert await link.receive() == (7, b"still served")
        finally:
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)

    run(scenario())
