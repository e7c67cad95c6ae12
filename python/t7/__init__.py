"""t7: the T7 link from Python, over the installed libt7.

t7.Link is one link on a channel the caller drives; t7.open_link runs one on asyncio over TCP.
t7.Peer is the far end of a link on a channel the caller drives; t7.serve serves links on
asyncio over TCP.
Every number of the library (t7.MAX_BLOCK, t7.EVENT_UP ...) comes from its header, made at
build time, with the T7_ prefix dropped. docs/python.md is the guide."""

import sys

try:
    from . import _library
except ImportError as _error:
    # python3 -m t7 imports the package first (sys.argv[0] is "-m" meanwhile): one line and
    # status 1 in place of a traceback.
    if sys.argv[:1] == ["-m"]:
        sys.exit(str(_error))
    raise
from . import errors
from ._constants import NUMBERS as _NUMBERS
from ._constants import TEXTS as _TEXTS
from ._library import LIBRARY_VERSION, LibraryNotFound
from .aio import AsyncLink, open_link
from .errors import *  # Error, Stopped and one class per T7_ERR_ result
from .link import Connection, Event, Link, LogClass, Option, State, Stats
from .peer import Peer, PeerEvent, PeerState, PeerStats
from .serve import PeerSession, serve

__version__ = _TEXTS["T7_VERSION"]
globals().update({name[len("T7_"):]: value for name, value in _NUMBERS.items()})


def library_version():
    """The version of the libt7 in use ("4.0.0")."""
    return LIBRARY_VERSION


__all__ = ["Link", "AsyncLink", "open_link", "Event", "State", "Option", "Connection",
           "LogClass", "Stats", "Peer", "PeerEvent", "PeerState", "PeerStats",
           "PeerSession", "serve",
           "LibraryNotFound", "library_version"] + errors.__all__
