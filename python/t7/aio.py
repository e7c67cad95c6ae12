"""t7.open_link: a link over TCP on asyncio. The loop owns the socket (add_reader, add_writer)
and the time (loop.time drives t7_link_tick, t7_link_next_deadline sets the one timer)."""

import asyncio
import collections
import socket

from . import errors
from .link import Event, Link, Option, State

DEFAULT_INIT = bytes(64)  # the INIT record the service is told at the opening
READ_SIZE = 65536
WRITE_REFUSED = -1
MS = 1000
# A timer fires a millisecond after the deadline, so that loop.time() in ms has reached it.
TIMER_SLACK_MS = 1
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
    family, kind, proto, _, where = (await loop.getaddrinfo(host, port,
                                                            type=socket.SOCK_STREAM))[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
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


class LoopEngine:
    """An engine (a Link or a Peer in self._engine) on the loop: loop.time() in ms is its
    clock, one call_at timer follows its next deadline, and coroutines wait on futures by what
    they wait for. The class that uses it sets _loop, _engine, _closed, _waiters (a dict),
    _blocks (a deque) and _check (raises Stopped once the engine has ended)."""

    _timer = _timer_deadline = None
    _after_scheduled = False

    def _now(self):
        return int(self._loop.time() * MS)

    def _on_timer(self):
        self._timer = self._timer_deadline = None
        if not self._closed:
            self._engine.tick(self._now())
            self._after()

    def _schedule_after(self):
        if not self._after_scheduled:
            self._after_scheduled = True
            self._loop.call_soon(self._after)

    def _after(self):
        """After the engine's calls of one turn of the loop: the timer set."""
        self._after_scheduled = False
        if self._closed:
            return
        deadline = self._engine.next_deadline()
        if deadline != self._timer_deadline:
            self._stop_timer()
            self._timer_deadline = deadline
            self._timer = None if deadline is None else self._loop.call_at(
                (deadline + TIMER_SLACK_MS) / MS, self._on_timer)

    def _stop_timer(self):
        if self._timer is not None:
            self._timer.cancel()

    def stats(self):
        return self._engine.stats()

    @property
    def state(self):
        return self._engine.state

    async def receive(self):
        """The next block as (token, data); Stopped once it has ended."""
        while not self._blocks:
            self._check()
            await self._wait("block")
        return self._blocks.popleft()

    def __aiter__(self):
        return self

    async def _wait(self, what):
        future = self._waiters.get(what)
        if future is None:
            future = self._waiters[what] = self._loop.create_future()
        await future

    def _wake(self, what):
        future = self._waiters.pop(what, None)
        if future is not None and not future.done():
            future.set_result(None)


class AsyncLink(LoopEngine):
    """A link on the running loop: send, iterate the blocks, game and resume, close."""

    def __init__(self, loop, sock, queue_blocks=None):
        self._loop = loop
        self.socket = sock  # the caller's between game() and resume()
        self._fd = sock.fileno()
        self._blocks = collections.deque()
        self._blocked = False  # the socket took fewer bytes than given: a writer waits
        self._waiters = {}  # what a coroutine waits for -> its future
        self._stopped = None  # the Stopped error once the link has stopped
        self._closed = False
        self._link = Link(self._on_write, block=self._on_block, event=self._on_event,
                          acked=self._on_acked, write_counts=True)
        self._engine = self._link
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

    async def __anext__(self):
        try:
            return await self.receive()
        except errors.Stopped as stopped:
            if stopped.reason is None:
                raise StopAsyncIteration from None
            raise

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

    async def close(self):
        """Stops the link, closes the socket; blocks not yet received are dropped."""
        if self._closed:
            return
        if self._stopped is None:
            try:
                self._link.stop()
            except errors.Error:
                pass
        self._teardown()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *_):
        await self.close()

    # Waiting.
    def _check(self):
        if self._stopped is not None:
            raise errors.Stopped(self._stopped.reason)  # a fresh one: tracebacks do not pile up

    def _stop_waiters(self, reason):
        """The link has stopped: every coroutine waiting on it gets Stopped."""
        self._stopped = errors.Stopped(reason)
        for future in self._waiters.values():
            if not future.done():
                future.set_exception(errors.Stopped(reason))
        self._waiters.clear()

    async def _open(self, init, flags):
        self._loop.add_reader(self._fd, self._on_readable)
        self._link.tick(self._now())
        self._link.open(init, flags=flags)
        self._schedule_after()
        await self._wait(Event.UP)

    # The link's callbacks.
    def _on_write(self, data):
        """As much as the socket takes now; the link keeps the rest until _on_writable."""
        if self._blocked:
            return 0
        try:
            sent = self.socket.send(data)
        except (BlockingIOError, InterruptedError):
            sent = 0
        except OSError as error:
            self._fail(f"writing the connection failed: {error.strerror or error}")
            return WRITE_REFUSED
        if sent < len(data):
            self._blocked = True
            self._loop.add_writer(self._fd, self._on_writable)
        return sent

    def _on_block(self, token, data):
        self._blocks.append((token, data))
        self._wake("block")

    def _on_acked(self, _token):
        self._wake("acked")

    def _on_event(self, event, text):
        if event == Event.LINE_RELEASED:
            self._loop.remove_reader(self._fd)
        if event == Event.STOPPED:
            self._stop_waiters(text)
            self._loop.remove_reader(self._fd)
            return
        self._wake(event)

    # The loop's side: the socket (the time is LoopEngine's).
    def _on_readable(self):
        try:
            data = self.socket.recv(READ_SIZE)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as error:
            self._fail(f"reading the connection failed: {error.strerror or error}")
            return
        if not data:
            self._fail("the service closed the connection")
            return
        self._link.tick(self._now())
        try:
            self._link.feed(data)
        except errors.DownError:
            pass  # the link stopped meanwhile
        self._after()

    def _fail(self, text):
        try:
            self._link.fail(text)
        except errors.DownError:
            pass
        self._schedule_after()

    def _on_writable(self):
        self._loop.remove_writer(self._fd)
        self._blocked = False
        if self._link._link and self._stopped is None:
            self._link.writable()
        self._after()

    def _teardown(self):
        self._closed = True
        if self._stopped is None:
            self._stop_waiters(None)
        self._loop.remove_reader(self._fd)
        if self._blocked:
            self._loop.remove_writer(self._fd)
        self._stop_timer()
        self._link.close()
        self.socket.close()
