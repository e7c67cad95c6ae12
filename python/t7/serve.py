"""t7.serve: the far end of links over TCP on asyncio, one PeerSession per accepted connection
handed to the caller's async handler. The loop owns the sockets (add_reader, add_writer) and the
time (loop.time drives t7_peer_tick, t7_peer_next_deadline sets the one timer)."""

import asyncio
import socket
import sys

from . import errors
from ._transport import WRITE_REFUSED, LoopTransport, for_the_loop, tcp_socket
from .peer import Peer, PeerEvent, PeerState

BACKLOG = 128
INIT_SECONDS = 30.0  # a connection that sends no INIT in this time is closed


class PeerSession(LoopTransport):
    """One link served: init (the module's INIT record), send, iterate the blocks, close."""

    CLOSED_TEXT = "the module closed the connection"
    # Ended meanwhile, or by a write the socket refused: the end's text says so.
    FED_AFTER_END = (errors.StateError, errors.WriteError)
    CLOSE_REASON = "closed"

    def __init__(self, loop, sock):
        self._pending = bytearray()  # bytes the socket did not take yet, in order
        self.init = None  # the module's INIT record once the link is up
        super().__init__(loop, sock, Peer)
        self._peer = self._engine
        self._start()

    @property
    def reason(self):
        """The text of the end once ended, else None."""
        return None if self._stopped is None else self._stopped.reason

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

    def _end_engine(self):
        self._peer.end()

    # The peer's callbacks.
    def _on_write(self, data):
        """Every byte is taken: what the socket does not take now waits in order."""
        if not self._pending:
            sent = self._send(data)
            if sent is None:
                return WRITE_REFUSED
            data = data[sent:]
            if data:
                self._wait_writable()
        self._pending += data

    def _on_event(self, event, data):
        if event == PeerEvent.UP:
            self.init = data
        if event == PeerEvent.ENDED:
            self._ended(data)
            return
        self._wake(event)

    # The loop's side of the socket (the rest is LoopTransport's).
    def _lost(self, text):
        self._ended(text)

    def _on_writable(self):
        sent = self._send(self._pending)
        if sent is None:
            sent = len(self._pending)  # the session has ended: nothing more is written
        del self._pending[:sent]
        if not self._pending:
            self._writable_again()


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
    listener, where = await tcp_socket(loop, host, port, socket.AI_PASSIVE)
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
            for_the_loop(sock)
            task = loop.create_task(_session(loop, sock, handler, init_seconds))
            sessions.add(task)
            task.add_done_callback(sessions.discard)
    finally:
        listener.close()
        for task in sessions:
            task.cancel()
        if sessions:
            await asyncio.gather(*sessions, return_exceptions=True)
