"""t7.Link on a socket the test drives, against the real t7 serve: the library's results as named
exceptions, callbacks that raise, and the layouts made from the header checked against a C
compiler's."""

import ctypes
import gc
import os
import select
import socket
import subprocess
import time

import pytest

import t7
from t7 import _constants, _library

PUMP_SECONDS = 10
READ_SIZE = 65536


class Session:
    """A Link on a TCP connection to a server, pumped by hand; what its callbacks saw."""

    def __init__(self, server, **handlers):
        self.sock = socket.create_connection(("127.0.0.1", server.port), timeout=PUMP_SECONDS)
        self.events, self.blocks, self.acked = [], [], []
        write = handlers.pop("write", self._write)
        callbacks = {"block": lambda token, data: self.blocks.append((token, data)),
                     "event": lambda event, text: self.events.append((event, text)),
                     "acked": self.acked.append} | handlers
        self.link = t7.Link(write, **callbacks)
        gc.collect()  # the callbacks live in the Link itself, not in these locals

    def _write(self, data):
        self.sock.sendall(data)

    def up(self, **options):
        self.link.tick()
        self.link.open(**options)
        self.pump(lambda: self.saw(t7.Event.UP))
        return self

    def saw(self, event):
        return any(seen == event for seen, _ in self.events)

    def stop_text(self):
        return next(text for event, text in self.events if event == t7.Event.STOPPED)

    def pump(self, until, seconds=PUMP_SECONDS):
        end = time.monotonic() + seconds
        while not until():
            left = end - time.monotonic()
            assert left > 0, "the link did not get there in time"
            deadline = self.link.next_deadline()
            if deadline is not None:
                left = min(left, max(0, deadline - t7.link.monotonic_ms()) / 1000)
            if select.select([self.sock], [], [], left)[0]:
                data = self.sock.recv(READ_SIZE)
                if data:
                    self.link.feed(data)
                else:
                    self.link.fail("the service closed the connection")
            self.link.tick()

    def close(self):
        self.link.close()
        self.sock.close()


@pytest.fixture
def session(echo):
    made = []

    def make(**handlers):
        made.append(Session(echo, **handlers))
        return made[-1]

    yield make
    for each in made:
        each.close()


def expect(error_class, name, call):
    with pytest.raises(error_class) as raised:
        call()
    error = raised.value
    assert isinstance(error, t7.Error)
    assert (error.code, error.name) == (_constants.NUMBERS[name], name)
    return error


# Calls refused on a link that is not open: (what, the call, the result).
NOT_OPEN = [
    ("send before open", lambda link: link.send(1, b"x"), t7.DownError, "T7_ERR_DOWN"),
    ("game before open", lambda link: link.game(), t7.DownError, "T7_ERR_DOWN"),
    ("return without a game", lambda link: link.resume(), t7.StateError, "T7_ERR_STATE"),
    ("INIT record too long", lambda link: link.open(bytes(t7.MAX_INIT_RECORD + 1)),
     t7.TooLongError, "T7_ERR_TOO_LONG"),
    ("time going back", lambda link: (link.tick(1000), link.tick(999)), t7.TimeError,
     "T7_ERR_TIME"),
    ("queue of no blocks", lambda link: link.set_option(t7.Option.QUEUE_BLOCKS, 0),
     t7.InvalidError, "T7_ERR_INVALID"),
    ("unknown option", lambda link: link.set_option(999, 1), t7.InvalidError, "T7_ERR_INVALID"),
]


@pytest.mark.parametrize("what,call,error_class,name", NOT_OPEN, ids=[c[0] for c in NOT_OPEN])
def test_named_errors_of_a_link_not_open(what, call, error_class, name):
    with t7.Link(lambda data: None) as link:
        error = expect(error_class, name, lambda: call(link))
        assert error.call.startswith("t7_link_")


def test_named_errors_of_a_link_up(session):
    s = session().up()
    s.link.set_option(t7.Option.QUEUE_BLOCKS, 1)
    expect(t7.TooLongError, "T7_ERR_TOO_LONG", lambda: s.link.send(1, bytes(t7.MAX_BLOCK + 1)))
    # Nothing is read meanwhile: the window and then the queue of one fill.
    with pytest.raises(t7.FullError):
        for token in range(t7.QUEUE_BLOCKS_MAX):
            s.link.send(token, b"block")
    sent = s.link.stats().blocks_sent
    expect(t7.UnsettledError, "T7_ERR_UNSETTLED", s.link.game)
    s.pump(lambda: s.saw(t7.Event.SEND_ROOM) and len(s.acked) == sent)
    assert s.blocks == [(token, b"block") for token in range(sent)]
    s.link.game()
    expect(t7.StateError, "T7_ERR_STATE", s.link.game)
    s.pump(lambda: s.link.state == t7.State.LINE_RELEASED)
    expect(t7.StateError, "T7_ERR_STATE", lambda: s.link.send(1, b"x"))
    s.link.resume()
    s.pump(lambda: s.saw(t7.Event.RESTORED))
    s.link.close()
    expect(t7.InvalidError, "T7_ERR_INVALID", lambda: s.link.send(1, b"x"))
    assert s.link.next_deadline() is None


class Boom(Exception):
    pass


def raising(name, events):
    """A handler that raises Boom on its first call; the event handler records every event
    and raises at Event.UP."""
    def handler(*arguments):
        if name == "event":
            events.append(arguments)
            if arguments[0] != t7.Event.UP:
                return
        raise Boom(f"{name} raised")
    return handler


@pytest.mark.parametrize("name", ["write", "block", "acked", "event", "log"])
def test_a_callback_that_raises_fails_the_link_and_the_call_raises_it(session, name):
    events = []
    s = session(**{name: raising(name, events)})
    if name == "event":
        s.events = events  # the raising handler records in place of the session's
    with pytest.raises(Boom, match=f"{name} raised"):
        s.up()
        s.link.send(1, b"echo me")
        s.pump(lambda: s.blocks)
    assert s.link.state == t7.State.DOWN
    assert s.stop_text() == f"a t7.Link callback raised: Boom: {name} raised"
    if name == "write":
        # The refused bytes never count as written.
        assert s.link.stats().bytes_written == 0
    # Raised once: the next call is answered by the library alone.
    expect(t7.DownError, "T7_ERR_DOWN", lambda: s.link.send(1, b"x"))


def test_a_callback_may_call_the_link(session):
    # Re-entry: each echo is answered from inside the block callback, up to ten.
    replies = []

    def block(token, data):
        replies.append((token, data))
        if token < 10:
            s.link.send(token + 1, data + b".")

    s = session(block=block).up()
    s.link.send(0, b"")
    s.pump(lambda: len(replies) == 11)
    assert replies == [(n, b"." * n) for n in range(11)]


def test_layouts_and_numbers_are_the_compilers(tmp_path):
    # A C program prints the header's numbers, sizes and offsets; the package must agree.
    include = os.environ["T7_INCLUDE"].split(":")
    lines = ['#include <stddef.h>', '#include <stdio.h>', '#include "t7/t7.h"', "int main(void) {"]
    for name in _constants.NUMBERS:
        lines.append(f'printf("{name} %llu\\n", (unsigned long long)({name}));')
    for struct, fields in _constants.STRUCTURES.items():
        lines.append(f'printf("{struct} %zu\\n", sizeof({struct}));')
        for field, _ in fields:
            lines.append(f'printf("{struct}.{field} %zu\\n", offsetof({struct}, {field}));')
    source = tmp_path / "layout.c"
    source.write_text("\n".join(lines + ["return 0; }"]) + "\n")
    program = tmp_path / "layout"
    subprocess.run(["cc", "-std=c99", *[f"-I{i}" for i in include], str(source), "-o",
                    str(program)], check=True, timeout=60)
    compiler = dict(line.rsplit(" ", 1) for line in
                    subprocess.run([program], capture_output=True, text=True, check=True,
                                   timeout=10).stdout.splitlines())
    ours = {name: value % 2**64 for name, value in _constants.NUMBERS.items()}
    for struct, structure in _library.STRUCTURES.items():
        ours[struct] = ctypes.sizeof(structure)
        for field, _ in structure._fields_:
            ours[f"{struct}.{field}"] = getattr(structure, field).offset
    assert {name: int(value) for name, value in compiler.items()} == ours
