"""t7.Link: one t7_link of the library, bytes in and out, on the caller's channel and clock."""

import ctypes
import enum
import time
from collections import namedtuple

from . import errors
from ._library import NUMBERS, STRUCTURES, lib


def _enum(name, prefix):
    return enum.IntEnum(name, {k[len(prefix):]: v for k, v in NUMBERS.items()
                               if k.startswith(prefix)}, module="t7")


Event = _enum("Event", "T7_EVENT_")
State = _enum("State", "T7_STATE_")
Option = _enum("Option", "T7_OPT_")
Connection = _enum("Connection", "T7_CONNECTION_")
LogClass = _enum("LogClass", "T7_LOG_")

_Callbacks = STRUCTURES["t7_callbacks"]
_StatsStruct = STRUCTURES["t7_stats"]
_CALLBACK_TYPES = {name: kind for name, kind in _Callbacks._fields_}
Stats = namedtuple("Stats", [name for name, _ in _StatsStruct._fields_ if name != "size"],
                   module="t7")
NO_DEADLINE = NUMBERS["T7_NO_DEADLINE"]
WRITE_REFUSED = -1
RAISED = "a t7.Link callback raised: "


def monotonic_ms():
    return time.monotonic_ns() // 1_000_000


class Link:
    """A link to the remote service. write(bytes) takes the link's bytes for the channel and
    returns None (all taken) or, with write_counts, how many it took. block(token, data),
    event(Event, text), acked(token) and log(LogClass, text) are optional. A callback that
    raises fails the link with the exception's text, and the call that was running raises it
    again once the library has returned."""

    def __init__(self, write, *, block=None, event=None, acked=None, log=None,
                 write_counts=False):
        self._handlers = {"write": write, "block": block, "event": event, "acked": acked,
                          "log": log}
        self._raised = None
        self._failing = False
        callbacks = _Callbacks()
        callbacks.size = ctypes.sizeof(_Callbacks)
        # The ctypes function objects live as long as this object: the library calls them
        # until t7_link_free, and calls made from inside a callback end after it.
        self._functions = {}
        for name, handler in self._handlers.items():
            if handler is not None:
                function = _CALLBACK_TYPES[name](getattr(self, f"_on_{name}"))
                self._functions[name] = function
                setattr(callbacks, name, function)
        self._callbacks = callbacks
        self._link = lib.t7_link_new(ctypes.byref(callbacks), None)
        if not self._link:
            raise errors.NoMemoryError("t7_link_new")
        if write_counts:
            self.set_option(Option.WRITE_COUNTS, 1)

    # The callbacks from the library. None of them lets an exception into C.
    def _failed(self, error):
        if self._raised is None:
            self._raised = error
        # A handler that raises again while the link fails (a log entry of the failure, say)
        # fails it no further.
        if self._link and not self._failing:
            self._failing = True
            try:
                lib.t7_link_fail(self._link, (RAISED + _describe(error)).encode(errors="replace"))
            finally:
                self._failing = False

    def _on_write(self, _user, address, length):
        try:
            taken = self._handlers["write"](ctypes.string_at(address, length))
            return 0 if taken is None else int(taken)
        except BaseException as error:  # nothing may unwind through C
            self._failed(error)
            return WRITE_REFUSED

    def _on_block(self, _user, token, address, length):
        try:
            self._handlers["block"](token, ctypes.string_at(address, length))
        except BaseException as error:
            self._failed(error)

    def _on_event(self, _user, event, text):
        try:
            self._handlers["event"](Event(event), None if text is None else text.decode(
                errors="replace"))
        except BaseException as error:
            self._failed(error)

    def _on_acked(self, _user, token):
        try:
            self._handlers["acked"](token)
        except BaseException as error:
            self._failed(error)

    def _on_log(self, _user, log_class, text):
        try:
            self._handlers["log"](log_class, text.decode(errors="replace"))
        except BaseException as error:
            self._failed(error)

    def _call(self, name, *args):
        if not self._link:
            raise errors.InvalidError(name)
        result = getattr(lib, name)(self._link, *args)
        raised, self._raised = self._raised, None
        if raised is not None:
            raise raised
        return errors.check(name, result)

    # The calls, each with the library's result as an exception.
    def open(self, init=b"", *, flags=0, connection=Connection.NETWORK, line_speed=0):
        """Opens the link with the INIT record init; Event.UP follows when the service answers."""
        init = bytes(init)
        self._call("t7_link_open", init, len(init), flags, connection, line_speed)

    def feed(self, data):
        """Bytes read from the channel."""
        self._call("t7_link_feed", bytes(data), len(data))

    def send(self, token, data):
        """A block of at most MAX_BLOCK bytes under a 16-bit token; FullError when the queue is
        full (Event.SEND_ROOM follows)."""
        self._call("t7_link_send", token, bytes(data), len(data))

    def tick(self, now_ms=None):
        """The time in ms on a clock that never goes back (time.monotonic by default)."""
        self._call("t7_link_tick", monotonic_ms() if now_ms is None else now_ms)

    def next_deadline(self):
        """When tick is next needed, in ms on the clock of tick, or None."""
        deadline = lib.t7_link_next_deadline(self._link) if self._link else NO_DEADLINE
        return None if deadline == NO_DEADLINE else deadline

    def stop(self):
        self._call("t7_link_stop")

    def fail(self, text=None):
        """The channel failed: the link ends with text."""
        self._call("t7_link_fail", None if text is None else text.encode(errors="replace"))

    def game(self):
        self._call("t7_link_game")

    def resume(self):
        """Takes the channel back after a game (t7_link_return)."""
        self._call("t7_link_return")

    def writable(self):
        self._call("t7_link_writable")

    def set_option(self, option, value):
        self._call("t7_link_set_option", option, value)

    @property
    def state(self):
        return State(self._call("t7_link_state"))

    def stats(self):
        counters = _StatsStruct()
        counters.size = ctypes.sizeof(_StatsStruct)
        self._call("t7_link_stats", ctypes.byref(counters))
        values = {name: getattr(counters, name) for name in Stats._fields}
        values["state"] = State(values["state"])
        return Stats(**values)

    def close(self):
        """Stops the link without an event and releases it; later calls raise InvalidError."""
        link, self._link = self._link, None
        if link:
            lib.t7_link_free(link)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def __del__(self):
        if getattr(self, "_link", None):  # made, not yet closed
            self.close()


def _describe(error):
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__
