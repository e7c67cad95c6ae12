"""t7.Peer wired to a t7.Link in one process, each one's writes fed to the other on a shared
clock: the INIT record reaches the far end, blocks go both ways once and in order, and a
callback of the peer's that raises ends it and is raised again."""

import collections
import gc
import random

import pytest

import t7

ROUNDS = 20000  # a bound: the wired pair settles in far fewer
STEP_MS = 1
INIT = bytes(range(64))


class Wired:
    """A Link and a Peer whose writes wait in a queue each until pump hands them over."""

    def __init__(self, **peer_handlers):
        self.now = 0
        self.to_peer, self.to_link = collections.deque(), collections.deque()
        self.link_blocks, self.peer_blocks, self.peer_events = [], [], []
        self.link = t7.Link(self.to_peer.append,
                            block=lambda token, data: self.link_blocks.append((token, data)))
        handlers = {"block": lambda token, data: self.peer_blocks.append((token, data)),
                    "event": lambda event, data: self.peer_events.append((event, data))}
        handlers = {"write": self.to_link.append} | handlers | peer_handlers
        self.peer = t7.Peer(handlers.pop("write"), **handlers)
        gc.collect()  # the callbacks live in the Peer itself, not in these locals
        self.link.tick(self.now)
        self.peer.tick(self.now)

    def pump(self, until, work=lambda: None):
        for _ in range(ROUNDS):
            work()
            if until():
                return
            while self.to_peer or self.to_link:
                if self.to_peer:
                    self.peer.feed(self.to_peer.popleft())
                if self.to_link:
                    self.link.feed(self.to_link.popleft())
            self.now += STEP_MS
            self.link.tick(self.now)
            self.peer.tick(self.now)
        raise AssertionError("the wired pair did not get there")

    def up(self):
        self.link.open(INIT)
        self.pump(lambda: self.link.state == t7.State.UP and self.peer.state == t7.PeerState.UP)
        return self


def sender(end, blocks):
    """work for pump: sends blocks in order while end takes them."""
    waiting = collections.deque(blocks)

    def work():
        while waiting:
            try:
                end.send(*waiting[0])
            except t7.FullError:
                return
            waiting.popleft()
    return work


def random_blocks(seed, count):
    chance = random.Random(seed)
    return [(chance.randrange(1 << 16), chance.randbytes(chance.randrange(t7.MAX_BLOCK + 1)))
            for _ in range(count)]


def test_blocks_go_both_ways_once_and_in_order():
    wired = Wired().up()
    # The record arrives as the link sent it: the caller's bytes, with the few fields the link
    # fills itself (the line's speed, its flags) written over.
    event, record = wired.peer_events[0]
    assert event == t7.PeerEvent.UP and len(record) == len(INIT)
    assert sum(a != b for a, b in zip(record, INIT)) <= 4 and record[:16] == INIT[:16]
    upward, downward = random_blocks(1, 300), random_blocks(2, 300)
    to_peer, to_link = sender(wired.link, upward), sender(wired.peer, downward)
    wired.pump(lambda: len(wired.peer_blocks) == len(upward)
               and len(wired.link_blocks) == len(downward),
               lambda: (to_peer(), to_link()))
    assert wired.peer_blocks == upward
    assert wired.link_blocks == downward
    counters = wired.peer.stats()
    assert (counters.blocks_received, counters.blocks_sent) == (len(upward), len(downward))
    wired.link.close()
    wired.peer.close()


class Raised(Exception):
    pass


def raise_it(*_):
    raise Raised("from the handler")


@pytest.mark.parametrize("callback", ["block", "event", "acked", "write"])
def test_a_callback_that_raises_ends_the_peer_and_raises_again(callback):
    ended = []
    handlers = {callback: raise_it}
    if callback != "event":
        handlers["event"] = lambda event, data: ended.append((event, data))
    wired = Wired(**handlers)
    wired.link.open(INIT)
    up, down = sender(wired.link, random_blocks(3, 5)), sender(wired.peer, random_blocks(4, 5))
    with pytest.raises(Raised):  # blocks both ways, so that every callback has its turn
        wired.pump(lambda: False, lambda: wired.link.state == t7.State.UP and (up(), down()))
    assert wired.peer.state == t7.PeerState.ENDED
    if callback != "event":
        assert ended[-1][0] == t7.PeerEvent.ENDED and isinstance(ended[-1][1], str)
    with pytest.raises(t7.StateError):
        wired.peer.send(1, b"after the end")
    wired.link.close()
    wired.peer.close()
    with pytest.raises(t7.InvalidError):
        wired.peer.tick(wired.now)
