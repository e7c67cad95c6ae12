"""What t7.Link and t7.Peer share, checked over both, wired to each other in one process: a
handler that raises is reported once (the very exception of the first raise, by the call that
was running, never printed as ignored by ctypes, whatever its class), and a handle closed by its
own handler lets the running call return before later calls are refused."""

import sys

import pytest
from test_peer import ROUNDS, STEP_MS, Wired, random_blocks, sender

import t7

LINK, PEER = "link", "peer"
# What each end answers to a call once a handler's raise has ended it.
AFTER_THE_END = {LINK: t7.DownError, PEER: t7.StateError}
ENDED_STATE = {LINK: t7.State.DOWN, PEER: t7.PeerState.ENDED}


class Boom(Exception):
    pass


class Thrower:
    """A handler that raises a fresh kind() on every call, and keeps each one it raised."""

    def __init__(self, kind):
        self.kind, self.thrown = kind, []

    def __call__(self, *_):
        self.thrown.append(self.kind(f"raise {len(self.thrown) + 1}"))
        raise self.thrown[-1]


def wired_with(end, **handlers):
    """A wired pair whose end (LINK or PEER) has handlers in place of the pair's own; the
    link's events are kept in wired.link_events."""
    if end == PEER:
        return Wired(**handlers)
    wired = Wired()
    wired.link.close()
    wired.link_events = []
    mine = {"write": wired.to_peer.append,
            "block": lambda token, data: wired.link_blocks.append((token, data)),
            "event": lambda event, text: wired.link_events.append((event, text))} | handlers
    wired.link = t7.Link(mine.pop("write"), **mine)
    wired.link.tick(wired.now)
    return wired


@pytest.fixture
def unraisable(monkeypatch):
    """What ctypes reported as ignored (an exception that reached C) during the test."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


RAISING = [(end, callback, kind)
           for end, callbacks in ((LINK, ("write", "block", "event", "acked", "log")),
                                  (PEER, ("write", "block", "event", "acked")))
           for callback in callbacks
           for kind in (Boom, KeyboardInterrupt)]


@pytest.mark.parametrize("end,callback,kind", RAISING,
                         ids=[f"{e}-{c}-{k.__name__}" for e, c, k in RAISING])
def test_a_handler_that_raises_is_reported_once(end, callback, kind, unraisable):
    thrower = Thrower(kind)
    wired = wired_with(end, **{callback: thrower})
    handle = getattr(wired, end)
    up, down = sender(wired.link, random_blocks(5, 5)), sender(wired.peer, random_blocks(6, 5))
    with pytest.raises(kind) as raised:  # blocks both ways, so that every handler has its turn
        wired.link.open(bytes(64))
        wired.pump(lambda: False, lambda: wired.link.state == t7.State.UP and (up(), down()))
    # The first raise of the call, itself; a raise at the end's own event or log comes after.
    assert raised.value is thrower.thrown[0]
    assert not unraisable
    assert handle.state == ENDED_STATE[end]
    if end == LINK and callback != "event":
        assert [text for event, text in wired.link_events if event == t7.Event.STOPPED] == [
            f"a t7.Link callback raised: {kind.__name__}: raise 1"]
    # The next call is answered by the library alone.
    raises_before = len(thrower.thrown)
    with pytest.raises(AFTER_THE_END[end]):
        handle.send(1, b"after the end")
    assert len(thrower.thrown) == raises_before
    wired.link.close()
    wired.peer.close()


@pytest.mark.parametrize("end", [LINK, PEER])
def test_a_handle_closed_by_its_own_handler(end):
    closed = []

    def block(*_):
        handle.close()
        closed.append(True)

    wired = wired_with(end, block=block)
    handle = getattr(wired, end)
    wired.link.open(bytes(64))
    wired.pump(lambda: wired.link.state == t7.State.UP and wired.peer.state == t7.PeerState.UP)
    other = wired.peer if end == LINK else wired.link
    other.send(1, b"close on this")
    # Each end's bytes fed to the other, one write at a time, until the handler has closed its
    # end: the feed that was running returns as if nothing happened.
    for _ in range(ROUNDS):
        if wired.to_peer:
            wired.peer.feed(wired.to_peer.popleft())
        if closed:
            break
        if wired.to_link:
            wired.link.feed(wired.to_link.popleft())
        if closed:
            break
        wired.now += STEP_MS
        wired.link.tick(wired.now)
        wired.peer.tick(wired.now)
    assert closed == [True]
    for call in (lambda: handle.feed(b"x"), lambda: handle.send(2, b"x"), handle.stats,
                 lambda: handle.tick(wired.now)):
        with pytest.raises(t7.InvalidError):
            call()
    assert handle.next_deadline() is None
    handle.close()  # a second close does nothing
    other.close()
