"""The Python far end (examples/python/echo_server.py on t7.serve) against the real t7 connect
and t7 load on 127.0.0.1: every block echoed once and in order, a few links at once, and the
server's clean exit on SIGTERM."""

import json
import os
import pathlib
import random
import signal
import subprocess
import sys

import pytest

from conftest import PROGRAM, STOP_SECONDS, Server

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
