"""t7.serve: the far end of links over TCP on asyncio, one PeerSession per accepted connection
handed to the caller's async handler. The loop owns the sockets (add_reader, add_writer) and the
time (loop.time drives t7_peer_tick, t7_peer_next_deadline sets the one timer)."""

import asyncio
import collections
import socket
import sys

from . import errors
from .aio import READ_SIZE, LoopEngine
from .peer import Peer, PeerEvent, PeerState

BACKLOG = 128
WRITE_REFUSED = -1
INIT_SECONDS = 30.0  # a connection that sends no INIT in this time is closed


class PeerSession(LoopEngine):
    """One link served: init (the module's INIT record), send, iterate the blocks, close."""

    def __init__(self, loop, sock):
        self._loop = loop
        self.socket = sock
        self._fd = sock.fileno()
        self._blocks = collections.deque()
        self._pending = bytearray()  # bytes the socket did not take yet, in order
        self._waiters = {}
        self.init = None  # the module's INIT record once the link is up
        self.reason = None  # the text of the end once ended
        self._closed = False
        self._peer = Peer(self._on_write, block=self._on_block, event=self._on_event,
                          acked=self._on_acked)
        self._engine = self._peer
        self._loop.add_reader(self._fd, self._on_readable)
        self._peer.tick(self._now())
        self._schedule_after()

    # What the coroutines call.
    async def up(self):
        """Waits for the module's INIT; returns the record."""
        while self.init is None:
            self._check()
            await self._wait(PeerEvent.UP)
        return self.init

    async def send(self, token, data):
        """Sends a block to the module; waits while the peer's queue is full and while the
        module is away in a game. Stopped once the link has ended."""
        while True:
            self._check()
            try:
                self._peer.send(token, data)
            except errors.FullError:
                await self._wait("acked")
                continue
            self._schedule_after()
            if self._peer.state == PeerState.IN_GAME:
                await self._wait(PeerEvent.RETURNED)
            return

    async def __anext__(self):
        try:
            return await self.receive()
        except errors.Stopped:
            raise StopAsyncIteration from None

    async def close(self):
        """Ends the link and closes the socket."""
        if self._closed:
            return
        if self.reason is None:
            try:
                self._peer.end()
            except errors.Error:
                pass
        self._closed = True
        self._ended(self.reason or "closed")
        self._loop.remove_reader(self._fd)
        if self._pending:
            self._loop.remove_writer(self._fd)
        self._stop_timer()
        self._peer.close()
        self.socket.close()

    # Waiting.
    def _check(self):
        if self.reason is not None:
            raise errors.Stopped(self.reason)

    def _ended(self, reason):
        self.reason = self.reason or reason
        for future in self._waiters.values():
            if not future.done():
                future.set_exception(errors.Stopped(self.reason))
        self._waiters.clear()

    # The peer's callbacks.
    def _on_write(self, data):
        """Every byte is taken: what the socket does not take now waits in order."""
        if not self._pending:
            try:
                sent = self.socket.send(data)
            except (BlockingIOError, InterruptedError):
                sent = 0
            except OSError as error:
                self._ended(f"writing the connection failed: {error.strerror or error}")
                return WRITE_REFUSED
            data = data[sent:]
            if data:
                self._loop.add_writer(self._fd, self._on_writable)
        self._pending += data

    def _on_block(self, token, data):
        self._blocks.append((token, data))
        self._wake("block")

    def _on_acked(self, _count):
        self._wake("acked")

    def _on_event(self, event, data):
        if event == PeerEvent.UP:
            self.init = data
        if event == PeerEvent.ENDED:
            self._ended(data)
            return
        self._wake(event)

    # The loop's side: the socket (the time is LoopEngine's).
    def _on_readable(self):
        try:
            data = self.socket.recv(READ_SIZE)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as error:
            data, closed = b"", f"reading the connection failed: {error.strerror or error}"
        else:
            closed = "the module closed the connection"
        if not data:
            self._loop.remove_reader(self._fd)
            self._ended(closed)
            return
        self._peer.tick(self._now())
        try:
            self._peer.feed(data)
        except (errors.StateError, errors.WriteError):
            pass  # ended meanwhile, or by a write the socket refused: the end's text says so
        self._after()

    def _on_writable(self):
        try:
            sent = self.socket.send(self._pending)
        except (BlockingIOError, InterruptedError):
            return
        except OSError as error:
            sent = len(self._pending)
            self._ended(f"writing the connection failed: {error.strerror or error}")
        del self._pending[:sent]
        if not self._pending:
            self._loop.remove_writer(self._fd)


async def _session(loop, sock, handler, init_seconds):
    session = PeerSession(loop, sock)
    try:
        async with asyncio.timeout(init_seconds):
            await session.up()
        await handler(session)
    except errors.Stopped:
        pass  # the link ended before or under the handler: nothing to report
    except TimeoutError:
        print("t7.serve: no INIT from the module in time; connection closed", file=sys.stderr)
    except Exception as error:  # one handler's fault ends its own link, not the server
        print(f"t7.serve: the handler raised {type(error).__name__}: {error}", file=sys.stderr)
    finally:
        await session.close()


async def serve(handler, host, port, *, ready=None, init_seconds=INIT_SECONDS):
    """Serves links on host:port until cancelled: each accepted connection becomes a
    PeerSession, and once the module's INIT has arrived, handler(session) runs on it; the
    session is closed when the handler returns. ready(address) is called with the (host, port)
    listened on (port 0 takes a free one)."""
    loop = asyncio.get_running_loop()
    family, kind, proto, _, where = (await loop.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                                                            flags=socket.AI_PASSIVE))[0]
    listener = socket.socket(family, kind, proto)
    sessions = set()
    try:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(where)
        listener.listen(BACKLOG)
        listener.setblocking(False)
        if ready is not None:
            ready(listener.getsockname()[:2])
        while True:
            sock, _ = await loop.sock_accept(listener)
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            task = loop.create_task(_session(loop, sock, handler, init_seconds))
            sessions.add(task)
            task.add_done_callback(sessions.discard)
    finally:
        listener.close()
        for task in sessions:
            task.cancel()
        if sessions:
            await asyncio.gather(*sessions, return_exceptions=True)
