"""What a link and a far-end session on asyncio share: a connected socket that the loop reads
(add_reader) and writes, waiting for room with add_writer; the loop's time as the engine's clock,
one call_at timer after its next deadline; the blocks received and the futures coroutines wait
on; the end, which every waiting coroutine learns as Stopped; and the close."""

import collections
import socket

from . import errors

READ_SIZE = 65536
WRITE_REFUSED = -1
MS = 1000
# A timer fires a millisecond after the deadline, so that loop.time() in ms has reached it.
TIMER_SLACK_MS = 1


async def tcp_socket(loop, host, port, flags=0):
    """A socket for the first TCP address of host:port, and that address."""
    family, kind, proto, _, where = (await loop.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                                                            flags=flags))[0]
    return socket.socket(family, kind, proto), where


def for_the_loop(sock):
    """Non-blocking, and small frames leave at once (TCP_NODELAY)."""
    sock.setblocking(False)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


class LoopTransport:
    """An engine (a Link or a Peer, made by engine_class with this object's callbacks) on a
    connected socket of the running loop, from _start on. The subclass gives _on_event, _on_write (with _send
    and _wait_writable), _on_writable, _lost(text) (how the engine learns that the connection
    failed or closed), _end_engine() (the end that close asks for), CLOSED_TEXT (the far side
    closed), FED_AFTER_END (the errors of feed that only mean the engine has ended),
    CLOSE_REASON (the end's reason after close) and ITERATION_RAISES (an end with a reason
    raises Stopped out of async for, not StopAsyncIteration)."""

    _timer = _timer_deadline = None
    _after_scheduled = False
    ITERATION_RAISES = False

    def __init__(self, loop, sock, engine_class, **options):
        self._loop = loop
        self.socket = sock
        self._fd = sock.fileno()
        self._blocks = collections.deque()
        self._waiters = {}  # what a coroutine waits for -> its future
        self._writing = False  # the socket took fewer bytes than given: add_writer is on
        self._stopped = None  # the Stopped error once the engine has ended
        self._closed = False
        self._engine = engine_class(self._on_write, block=self._on_block, event=self._on_event,
                                    acked=self._on_acked, **options)

    def _start(self):
        """The loop reads the socket and keeps the engine's time from now on."""
        self._loop.add_reader(self._fd, self._on_readable)
        self._engine.tick(self._now())
        self._schedule_after()

    # What the coroutines call.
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

    async def __anext__(self):
        try:
            return await self.receive()
        except errors.Stopped as stopped:
            if self.ITERATION_RAISES and stopped.reason is not None:
                raise
            raise StopAsyncIteration from None

    async def close(self):
        """Ends the engine, closes the socket; blocks not yet received are dropped."""
        if self._closed:
            return
        if self._stopped is None:
            try:
                self._end_engine()
            except errors.Error:
                pass
        self._closed = True
        self._ended(self.CLOSE_REASON)
        self._loop.remove_reader(self._fd)
        if self._writing:
            self._loop.remove_writer(self._fd)
        self._stop_timer()
        self._engine.close()
        self.socket.close()

    async def __aenter__(self):
        return self

    async def __aexit__(self, *_):
        await self.close()

    # Waiting.
    def _check(self):
        if self._stopped is not None:
            raise errors.Stopped(self._stopped.reason)  # a fresh one: tracebacks do not pile up

    async def _wait(self, what):
        future = self._waiters.get(what)
        if future is None:
            future = self._waiters[what] = self._loop.create_future()
        await future

    def _wake(self, what):
        future = self._waiters.pop(what, None)
        if future is not None and not future.done():
            future.set_result(None)

    def _ended(self, reason):
        """The engine has ended (the first reason holds): every coroutine waiting on it gets
        Stopped, as does every later wait."""
        if self._stopped is not None:
            return
        self._stopped = errors.Stopped(reason)
        for future in self._waiters.values():
            if not future.done():
                future.set_exception(errors.Stopped(reason))
        self._waiters.clear()

    # The engine's callbacks that both kinds share.
    def _on_block(self, token, data):
        self._blocks.append((token, data))
        self._wake("block")

    def _on_acked(self, _acked):
        self._wake("acked")

    # The socket.
    def _on_readable(self):
        try:
            data = self.socket.recv(READ_SIZE)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as error:
            data, closed = b"", f"reading the connection failed: {error.strerror or error}"
        else:
            closed = self.CLOSED_TEXT
        if not data:
            self._loop.remove_reader(self._fd)
            self._lost(closed)
            return
        self._engine.tick(self._now())
        try:
            self._engine.feed(data)
        except self.FED_AFTER_END:
            pass  # the engine ended meanwhile: its end's text says why
        self._after()

    def _send(self, data):
        """How many bytes of data the socket takes now; None when writing failed (and _lost
        has been told)."""
        try:
            return self.socket.send(data)
        except (BlockingIOError, InterruptedError):
            return 0
        except OSError as error:
            self._lost(f"writing the connection failed: {error.strerror or error}")
            return None

    def _wait_writable(self):
        self._writing = True
        self._loop.add_writer(self._fd, self._on_writable)

    def _writable_again(self):
        self._writing = False
        self._loop.remove_writer(self._fd)

    # The time.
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
