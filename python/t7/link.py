"""t7.Link: one t7_link of the library, bytes in and out, on the caller's channel and clock."""

from ._handle import Handle, counters_tuple, describe, named_enum
from ._handle import monotonic_ms  # noqa: F401 (t7.link.monotonic_ms: the clock of tick)
from ._library import lib

Event = named_enum("Event", "T7_EVENT_")
State = named_enum("State", "T7_STATE_")
Option = named_enum("Option", "T7_OPT_")
Connection = named_enum("Connection", "T7_CONNECTION_")
LogClass = named_enum("LogClass", "T7_LOG_")
Stats = counters_tuple("Stats", "t7_stats")
RAISED = "a t7.Link callback raised: "


class Link(Handle):
    """A link to the remote service. write(bytes) takes the link's bytes for the channel and
    returns None (all taken) or, with write_counts, how many it took. block(token, data),
    event(Event, text), acked(token) and log(LogClass, text) are optional. A callback that
    raises fails the link with the exception's text, and the call that was running raises it
    again once the library has returned."""

    KIND = "link"
    CALLBACKS = "t7_callbacks"
    STATS = "t7_stats"
    STATS_CALL = "t7_link_stats"
    State = State
    Stats = Stats

    def __init__(self, write, *, block=None, event=None, acked=None, log=None,
                 write_counts=False):
        super().__init__({"write": write, "block": block, "event": event, "acked": acked,
                          "log": log})
        if write_counts:
            self.set_option(Option.WRITE_COUNTS, 1)

    def _end(self, error, _writing):
        # A write refused as well: the link's end gives the handler's exception as its reason.
        lib.t7_link_fail(self._handle, (RAISED + describe(error)).encode(errors="replace"))

    def _on_event(self, _user, event, text):
        with self._guard:
            self._handlers["event"](Event(event), None if text is None else text.decode(
                errors="replace"))

    def _on_log(self, _user, log_class, text):
        with self._guard:
            self._handlers["log"](log_class, text.decode(errors="replace"))

    # The link's own calls.
    def open(self, init=b"", *, flags=0, connection=Connection.NETWORK, line_speed=0):
        """Opens the link with the INIT record init; Event.UP follows when the service answers."""
        init = bytes(init)
        self._call("t7_link_open", init, len(init), flags, connection, line_speed)

    def send(self, token, data):
        """A block of at most MAX_BLOCK bytes under a 16-bit token; FullError when the queue is
        full (Event.SEND_ROOM follows)."""
        self._call("t7_link_send", token, bytes(data), len(data))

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
