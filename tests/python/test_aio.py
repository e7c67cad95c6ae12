"""t7.open_link against the real t7 serve: blocks both ways, games, far ends and clients that
stop."""

import asyncio
import os
import random
import signal
import socket

import pytest
from conftest import run
from hypothesis import given
from hypothesis import strategies as st

import t7

blocks = st.lists(st.tuples(st.integers(0, 0xFFFF), st.binary(max_size=t7.MAX_BLOCK)),
                  max_size=300)


async def exchange(link, sent):
    """Sends sent while reading the echoes; the echoes, as many as were sent."""
    async def send_all():
        for token, data in sent:
            await link.send(token, data)

    sender = asyncio.create_task(send_all())
    got = []
    while len(got) < len(sent):
        got.append(await link.receive())
    await sender
    return got


def random_blocks(count, seed):
    rng = random.Random(seed)
    return [(rng.randrange(0x10000), rng.randbytes(rng.randint(0, t7.MAX_BLOCK)))
            for _ in range(count)]


@given(sent=blocks)
def test_every_block_comes_back_once_and_in_order(echo, sent):
    async def session():
        async with await t7.open_link(echo.address) as link:
            assert await exchange(link, sent) == sent
            await link.drain()
            counters = link.stats()
            assert counters.blocks_sent == counters.blocks_acked == len(sent)
    run(session())


def test_many_blocks_past_every_queue_and_window(echo):
    # Far more blocks than the queue and the window hold, the queue at its least and at its
    # default, so the sender waits for room again and again.
    sent = random_blocks(5000, seed=7)

    async def session(queue_blocks):
        async with await t7.open_link(echo.address, queue_blocks=queue_blocks) as link:
            assert await exchange(link, sent) == sent
    for queue_blocks in (1, None):
        run(session(queue_blocks))


def test_game_leave_and_return(echo):
    async def session():
        async with await t7.open_link(echo.address) as link:
            before = random_blocks(40, seed=1)
            sender = asyncio.create_task(exchange(link, before))
            await asyncio.sleep(0)
            await link.game()  # waits for the blocks to be acknowledged
            assert link.state == t7.State.LINE_RELEASED
            await link.resume()
            assert link.state == t7.State.UP
            assert await sender == before
            after = random_blocks(40, seed=2)
            assert await exchange(link, after) == after
            # A second game and return on the same link.
            await link.game()
            await link.resume()
            assert await exchange(link, after) == after
    run(session())


def test_a_far_end_that_stops(server_factory):
    server = server_factory("--service", "echo")

    async def session():
        link = await t7.open_link(server.address)
        await link.send(1, b"before")
        assert await link.receive() == (1, b"before")
        server.kill()
        with pytest.raises(t7.Stopped) as stopped:
            async for _ in link:
                pass
        assert "closed" in stopped.value.reason
        assert isinstance(stopped.value, t7.DownError)
        with pytest.raises(t7.Stopped):
            await link.send(2, b"after")
        assert link.state == t7.State.DOWN
        await link.close()
    run(session())


def test_a_client_that_closes_mid_transfer(echo):
    async def session():
        link = await t7.open_link(echo.address)
        sent = random_blocks(3000, seed=3)

        async def send_all():
            for token, data in sent:
                await link.send(token, data)

        sender = asyncio.create_task(send_all())
        got = []
        async for block in link:
            got.append(block)
            if len(got) == 100:
                await link.close()
        # What came is a prefix of what went; the waiting sender learns of the close.
        assert got == sent[:len(got)] and len(got) >= 100
        with pytest.raises(t7.Stopped) as stopped:
            await sender
        assert stopped.value.reason is None
        assert link.socket.fileno() == -1
        # The service is none the worse: a new link echoes.
        async with await t7.open_link(echo.address) as again:
            assert await exchange(again, sent[:10]) == sent[:10]
    run(session())


@pytest.mark.parametrize("address", ["127.0.0.1:1", "tcp:127.0.0.1", "tcp:127.0.0.1:x",
                                     "tcp::5190", "tcp:127.0.0.1:70000"])
def test_bad_addresses(address):
    with pytest.raises(ValueError, match="tcp:HOST:PORT"):
        run(t7.open_link(address))


def test_no_service_listening(server_factory):
    port = server_factory("--service", "echo")
    port.stop()  # the port is free again: nobody answers there
    with pytest.raises(ConnectionRefusedError):
        run(t7.open_link(port.address))


def test_a_block_too_long_is_refused_and_the_link_goes_on(echo):
    async def session():
        async with await t7.open_link(echo.address) as link:
            with pytest.raises(t7.TooLongError):
                await link.send(1, bytes(t7.MAX_BLOCK + 1))
            assert await exchange(link, [(1, bytes(t7.MAX_BLOCK))]) == [(1, bytes(t7.MAX_BLOCK))]
    run(session())


def test_the_loop_keeps_the_links_time(server_factory):
    # The service is stopped (SIGSTOP) with a block unacknowledged: only the link's own timer,
    # set from t7_link_next_deadline, makes it write again (its heartbeat request).
    server = server_factory("--service", "echo")

    async def session():
        async with await t7.open_link(server.address) as link:
            server.process.send_signal(signal.SIGSTOP)
            try:
                await link.send(1, b"unanswered")
                before = link.stats()
                while link.stats().bytes_written == before.bytes_written:
                    await asyncio.sleep(0.1)
                assert link.stats().bytes_fed == before.bytes_fed
            finally:
                server.process.send_signal(signal.SIGCONT)
    run(session(), seconds=30)


def test_a_service_that_never_answers_the_opening():
    # A listener that accepts and says nothing: open_link gives up after its timeout and
    # leaves no socket open.
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    try:
        async def session():
            before = set(os.listdir("/proc/self/fd"))
            with pytest.raises(TimeoutError):
                await t7.open_link(f"tcp:127.0.0.1:{port}", timeout=0.5)
            assert set(os.listdir("/proc/self/fd")) <= before
        run(session())
    finally:
        listener.close()
