"""t7.Peer: one t7_peer of the library, the far end of a link, bytes in and out, on the caller's
channel and clock."""

import ctypes
import enum
from collections import namedtuple

from . import errors
from ._library import NUMBERS, STRUCTURES, lib
from .link import _enum, monotonic_ms

PeerEvent = _enum("PeerEvent", "T7_PEER_EVENT_")
# The states are the T7_PEER_ names that are neither events nor limits.
_NOT_STATES = ("T7_PEER_EVENT_", "T7_PEER_QUEUE_", "T7_PEER_ROOM_")
PeerState = enum.IntEnum("PeerState", {
    name[len("T7_PEER_"):]: value for name, value in NUMBERS.items()
    if name.startswith("T7_PEER_") and not name.startswith(_NOT_STATES)}, module="t7")

_Callbacks = STRUCTURES["t7_peer_callbacks"]
_StatsStruct = STRUCTURES["t7_peer_stats"]
_CALLBACK_TYPES = {name: kind for name, kind in _Callbacks._fields_}
PeerStats = namedtuple("PeerStats", [name for name, _ in _StatsStruct._fields_ if name != "size"],
                       module="t7")
NO_DEADLINE = NUMBERS["T7_NO_DEADLINE"]
WRITE_REFUSED = -1


class Peer:
    """The far end of one link. write(bytes) takes the peer's bytes for the channel (all of them;
    it returns None). block(token, data), event(PeerEvent, data) and acked(count) are optional:
    event's data is the module's INIT record with UP and the text of the end (a str) with ENDED.
    A callback that raises ends the peer, and the call that was running raises it again once the
    library has returned."""

    def __init__(self, write, *, block=None, event=None, acked=None):
        self._handlers = {"write": write, "block": block, "event": event, "acked": acked}
        self._raised = None
        callbacks = _Callbacks()
        callbacks.size = ctypes.sizeof(_Callbacks)
        # The ctypes function objects live as long as this object: the library calls them
        # until t7_peer_free.
        self._functions = {}
        for name, handler in self._handlers.items():
            if handler is not None:
                function = _CALLBACK_TYPES[name](getattr(self, f"_on_{name}"))
                self._functions[name] = function
                setattr(callbacks, name, function)
        self._callbacks = callbacks
        self._peer = lib.t7_peer_new(ctypes.byref(callbacks), None)
        if not self._peer:
            raise errors.NoMemoryError("t7_peer_new")

    # The callbacks from the library. None of them lets an exception into C.
    def _failed(self, error):
        if self._raised is None:
            self._raised = error
            # The peer ends; a write refused ends it already, and t7_peer_end on an ended peer
            # only answers T7_ERR_STATE.
            if self._peer:
                lib.t7_peer_end(self._peer)

    def _on_write(self, _user, address, length):
        try:
            taken = self._handlers["write"](ctypes.string_at(address, length))
            return 0 if taken is None else int(taken)
        except BaseException as error:  # nothing may unwind through C
            if self._raised is None:
                self._raised = error
            return WRITE_REFUSED

    def _on_block(self, _user, token, address, length):
        try:
            self._handlers["block"](token, ctypes.string_at(address, length))
        except BaseException as error:
            self._failed(error)

    def _on_event(self, _user, event, address, length):
        try:
            data = ctypes.string_at(address, length) if address else b""
            event = PeerEvent(event)
            if event == PeerEvent.ENDED:
                data = data.decode(errors="replace")
            self._handlers["event"](event, data)
        except BaseException as error:
            self._failed(error)

    def _on_acked(self, _user, count):
        try:
            self._handlers["acked"](count)
        except BaseException as error:
            self._failed(error)

    def _call(self, name, *args):
        if not self._peer:
            raise errors.InvalidError(name)
        result = getattr(lib, name)(self._peer, *args)
        raised, self._raised = self._raised, None
        if raised is not None:
            raise raised
        return errors.check(name, result)

    # The calls, each with the library's result as an exception.
    def feed(self, data):
        """Bytes read from the channel."""
        self._call("t7_peer_feed", bytes(data), len(data))

    def send(self, token, data):
        """A block of at most MAX_BLOCK bytes under a 16-bit token; FullError while
        PEER_QUEUE_LIMIT blocks wait (an acked call follows), StateError once ended."""
        self._call("t7_peer_send", token, bytes(data), len(data))

    def tick(self, now_ms=None):
        """The time in ms on a clock that never goes back (time.monotonic by default)."""
        self._call("t7_peer_tick", monotonic_ms() if now_ms is None else now_ms)

    def next_deadline(self):
        """When tick is next needed, in ms on the clock of tick, or None."""
        deadline = lib.t7_peer_next_deadline(self._peer) if self._peer else NO_DEADLINE
        return None if deadline == NO_DEADLINE else deadline

    def stop_taking(self):
        self._call("t7_peer_stop_taking")

    def end(self):
        """Ends the link; PeerEvent.ENDED follows."""
        self._call("t7_peer_end")

    @property
    def state(self):
        return PeerState(self._call("t7_peer_state"))

    def stats(self):
        counters = _StatsStruct()
        counters.size = ctypes.sizeof(_StatsStruct)
        self._call("t7_peer_get_stats", ctypes.byref(counters))
        values = {name: getattr(counters, name) for name in PeerStats._fields}
        values["state"] = PeerState(values["state"])
        return PeerStats(**values)

    def close(self):
        """Releases the peer without an event; later calls raise InvalidError."""
        peer, self._peer = self._peer, None
        if peer:
            lib.t7_peer_free(peer)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def __del__(self):
        if getattr(self, "_peer", None):
            self.close()


__all__ = ["Peer", "PeerEvent", "PeerState", "PeerStats"]
