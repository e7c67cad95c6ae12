"""t7.Peer: one t7_peer of the library, the far end of a link, bytes in and out, on the caller's
channel and clock."""

import ctypes
import enum

from ._handle import Handle, counters_tuple, named_enum
from ._library import NUMBERS, lib

PeerEvent = named_enum("PeerEvent", "T7_PEER_EVENT_")
# The states are the T7_PEER_ names that are neither events nor limits.
_NOT_STATES = ("T7_PEER_EVENT_", "T7_PEER_QUEUE_", "T7_PEER_ROOM_")
PeerState = enum.IntEnum("PeerState", {
    name[len("T7_PEER_"):]: value for name, value in NUMBERS.items()
    if name.startswith("T7_PEER_") and not name.startswith(_NOT_STATES)}, module="t7")
PeerStats = counters_tuple("PeerStats", "t7_peer_stats")


class Peer(Handle):
    """The far end of one link. write(bytes) takes the peer's bytes for the channel (all of them;
    it returns None). block(token, data), event(PeerEvent, data) and acked(count) are optional:
    event's data is the module's INIT record with UP and the text of the end (a str) with ENDED.
    A callback that raises ends the peer, and the call that was running raises it again once the
    library has returned."""

    KIND = "peer"
    CALLBACKS = "t7_peer_callbacks"
    STATS = "t7_peer_stats"
    STATS_CALL = "t7_peer_get_stats"
    State = PeerState
    Stats = PeerStats

    def __init__(self, write, *, block=None, event=None, acked=None):
        super().__init__({"write": write, "block": block, "event": event, "acked": acked})

    def _end(self, _error, writing):
        # A write refused ends the peer already (t7_peer_end then only answers T7_ERR_STATE).
        if not writing:
            lib.t7_peer_end(self._handle)

    def _on_event(self, _user, event, address, length):
        with self._guard:
            data = ctypes.string_at(address, length) if address else b""
            event = PeerEvent(event)
            if event == PeerEvent.ENDED:
                data = data.decode(errors="replace")
            self._handlers["event"](event, data)

    # The peer's own calls.
    def send(self, token, data):
        """A block of at most MAX_BLOCK bytes under a 16-bit token; FullError while
        PEER_QUEUE_LIMIT blocks wait (an acked call follows), StateError once ended."""
        self._call("t7_peer_send", token, bytes(data), len(data))

    def stop_taking(self):
        self._call("t7_peer_stop_taking")

    def end(self):
        """Ends the link; PeerEvent.ENDED follows."""
        self._call("t7_peer_end")


__all__ = ["Peer", "PeerEvent", "PeerState", "PeerStats"]
