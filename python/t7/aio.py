"""t7.open_link: a link over TCP on asyncio. The loop owns the socket (add_reader, add_writer)
and the time (loop.time drives t7_link_tick, t7_link_next_deadline sets the one timer)."""

import asyncio

from . import errors
from ._transport import WRITE_REFUSED, LoopTransport, for_the_loop, tcp_socket
from .link import Event, Link, Option, State

DEFAULT_INIT = bytes(64)  # the INIT record the service is told at the opening
SCHEME = "tcp:"
IN_A_GAME = (State.IN_GAME, State.LINE_RELEASED, State.RETURNING)


def parse_address(address):
    """("HOST", PORT) of "tcp:HOST:PORT" (HOST may be [v6])."""
    rest = address[len(SCHEME):] if address.startswith(SCHEME) else None
    host, _, port = (rest or "").rpartition(":")
    if not host or not port.isdigit() or int(port) > 65535:
        raise ValueError(f"t7: bad address {address!r}; give tcp:HOST:PORT")
    return host.strip("[]"), int(port)


async def open_link(address, init=DEFAULT_INIT, *, flags=0, queue_blocks=None, timeout=10.0):
    """Connects to the service at address ("tcp:HOST:PORT"), opens a link with the INIT record
    init and returns it once the service has answered (TimeoutError after timeout seconds)."""
    host, port = parse_address(address)
    loop = asyncio.get_running_loop()
    sock, where = await tcp_socket(loop, host, port)
    try:
        for_the_loop(sock)
        async with asyncio.timeout(timeout):
            await loop.sock_connect(sock, where)
            link = AsyncLink(loop, sock, queue_blocks)
            try:
                await link._open(init, flags)
            except BaseException:
                await link.close()
                raise
    except BaseException:
        sock.close()
        raise
    return link


class AsyncLink(LoopTransport):
    """A link on the running loop: send, iterate the blocks, game and resume, close."""

    CLOSED_TEXT = "the service closed the connection"
    FED_AFTER_END = (errors.DownError,)
    CLOSE_REASON = None  # closed on purpose: async for ends quietly
    ITERATION_RAISES = True

    def __init__(self, loop, sock, queue_blocks=None):
        # self.socket is the caller's between game() and resume().
        super().__init__(loop, sock, Link, write_counts=True)
        self._link = self._engine
        if queue_blocks is not None:
            self._link.set_option(Option.QUEUE_BLOCKS, queue_blocks)

    # What the coroutines call.
    async def send(self, token, data):
        """Sends a block; waits while the link's queue is full, and while the link is in a
        game until it is restored."""
        while True:
            self._check()
            try:
                self._link.send(token, data)
            except errors.FullError:
                await self._wait(Event.SEND_ROOM)
                continue
            except errors.StateError:
                if self._link.state not in IN_A_GAME:
                    raise
                await self._wait(Event.RESTORED)
                continue
            self._schedule_after()
            return

    async def drain(self):
        """Waits until the service has acknowledged every block sent."""
        while True:
            self._check()
            counters = self._link.stats()
            if counters.blocks_acked == counters.blocks_sent:
                return
            await self._wait("acked")

    async def game(self):
        """Leaves the link for a game (first waiting for every block sent to be acknowledged)
        and returns once the service has released the line: self.socket is then the caller's
        until resume()."""
        while True:
            self._check()
            try:
                self._link.game()
                break
            except errors.UnsettledError:
                await self._wait("acked")
        self._schedule_after()
        await self._wait(Event.LINE_RELEASED)

    async def resume(self):
        """Takes the line back after a game and returns once the service has restored the
        link."""
        self._check()
        self._link.resume()
        self._loop.add_reader(self._fd, self._on_readable)
        self._schedule_after()
        await self._wait(Event.RESTORED)

    async def _open(self, init, flags):
        self._start()
        self._link.open(init, flags=flags)
        await self._wait(Event.UP)

    def _end_engine(self):
        self._link.stop()

    # The link's callbacks.
    def _on_write(self, data):
        """As much as the socket takes now; the link keeps the rest until _on_writable."""
        if self._writing:
            return 0
        sent = self._send(data)
        if sent is None:
            return WRITE_REFUSED
        if sent < len(data):
            self._wait_writable()
        return sent

    def _on_event(self, event, text):
        if event == Event.LINE_RELEASED:
            self._loop.remove_reader(self._fd)
        if event == Event.STOPPED:
            self._ended(text)
            self._loop.remove_reader(self._fd)
            return
        self._wake(event)

    # The loop's side of the socket (the rest is LoopTransport's).
    def _lost(self, text):
        try:
            self._link.fail(text)
        except errors.DownError:
            pass
        self._schedule_after()

    def _on_writable(self):
        self._writable_again()
        if self._stopped is None:
            self._link.writable()
        self._after()
