"""What t7.Link and t7.Peer share: one handle of the library from its _new to its _free, the
ctypes callbacks it keeps alive, the calls with their results as exceptions, and the handler
that raises: kept, the handle ended, and raised again by the call that was running."""

import ctypes
import enum
import time
from collections import namedtuple

from . import errors
from ._library import NUMBERS, STRUCTURES, lib

NO_DEADLINE = NUMBERS["T7_NO_DEADLINE"]
WRITE_REFUSED = -1


def monotonic_ms():
    return time.monotonic_ns() // 1_000_000


def named_enum(name, prefix):
    """The header's numbers that begin with prefix, as t7.name without the prefix."""
    return enum.IntEnum(name, {k[len(prefix):]: v for k, v in NUMBERS.items()
                               if k.startswith(prefix)}, module="t7")


def counters_tuple(name, structure):
    """The named tuple of a counters' structure: its fields but the size."""
    return namedtuple(name, [field for field, _ in STRUCTURES[structure]._fields_
                             if field != "size"], module="t7")


class _Guard:
    """with handle._guard: a handler's exception goes to handle._failed, never into C."""

    __slots__ = ("_failed",)

    def __init__(self, failed):
        self._failed = failed

    def __enter__(self):
        return self

    def __exit__(self, _kind, error, _traceback):
        if error is not None:
            self._failed(error)
        return True


class Handle:
    """One t7_KIND of the library. A subclass names KIND ("link"), CALLBACKS and STATS (the
    structures' names), STATS_CALL, State and Stats, and _end(error, writing): how a handler
    that raised ends the handle. handlers maps each callback's name to the caller's function or
    None."""

    def __init__(self, handlers):
        self._handlers = handlers
        self._raised = None
        self._guard = _Guard(self._failed)
        layout = STRUCTURES[self.CALLBACKS]
        kinds = dict(layout._fields_)
        callbacks = layout()
        callbacks.size = ctypes.sizeof(layout)
        # The ctypes function objects live as long as this object: the library calls them
        # until the handle is freed, and calls made from inside a callback end after it.
        self._functions = {}
        for name, handler in handlers.items():
            if handler is not None:
                function = kinds[name](getattr(self, f"_on_{name}"))
                self._functions[name] = function
                setattr(callbacks, name, function)
        self._callbacks = callbacks
        new = f"t7_{self.KIND}_new"
        self._handle = getattr(lib, new)(ctypes.byref(callbacks), None)
        if not self._handle:
            raise errors.NoMemoryError(new)

    # The callbacks from the library. None of them lets an exception into C.
    def _failed(self, error, *, writing=False):
        """The first handler to raise in a call is the one the call raises, and ends the
        handle; a handler that raises again meanwhile (at the end's own event, say) is not."""
        if self._raised is None:
            self._raised = error
            if self._handle:
                self._end(error, writing)

    def _on_write(self, _user, address, length):
        try:
            taken = self._handlers["write"](ctypes.string_at(address, length))
            return 0 if taken is None else int(taken)
        except BaseException as error:  # nothing may unwind through C
            self._failed(error, writing=True)
            return WRITE_REFUSED

    def _on_block(self, _user, token, address, length):
        with self._guard:
            self._handlers["block"](token, ctypes.string_at(address, length))

    def _on_acked(self, _user, acked):
        with self._guard:
            self._handlers["acked"](acked)

    def _call(self, name, *args):
        if not self._handle:
            raise errors.InvalidError(name)
        result = getattr(lib, name)(self._handle, *args)
        raised, self._raised = self._raised, None
        if raised is not None:
            raise raised
        return errors.check(name, result)

    # The calls both kinds have, each with the library's result as an exception.
    def feed(self, data):
        """Bytes read from the channel."""
        self._call(f"t7_{self.KIND}_feed", bytes(data), len(data))

    def tick(self, now_ms=None):
        """The time in ms on a clock that never goes back (time.monotonic by default)."""
        self._call(f"t7_{self.KIND}_tick", monotonic_ms() if now_ms is None else now_ms)

    def next_deadline(self):
        """When tick is next needed, in ms on the clock of tick, or None."""
        deadline = (getattr(lib, f"t7_{self.KIND}_next_deadline")(self._handle) if self._handle
                    else NO_DEADLINE)
        return None if deadline == NO_DEADLINE else deadline

    @property
    def state(self):
        return self.State(self._call(f"t7_{self.KIND}_state"))

    def stats(self):
        layout = STRUCTURES[self.STATS]
        counters = layout()
        counters.size = ctypes.sizeof(layout)
        self._call(self.STATS_CALL, ctypes.byref(counters))
        values = {name: getattr(counters, name) for name in self.Stats._fields}
        values["state"] = self.State(values["state"])
        return self.Stats(**values)

    def close(self):
        """Releases the handle without an event; later calls raise InvalidError."""
        handle, self._handle = self._handle, None
        if handle:
            getattr(lib, f"t7_{self.KIND}_free")(handle)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def __del__(self):
        if getattr(self, "_handle", None):  # made, not yet closed
            self.close()


def describe(error):
    """An exception in a line: "ValueError: bad" (the class alone when it has no text)."""
    text = str(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__
