"""The library's results as exceptions: Error carries the result's code and name, and each
T7_ERR_ result has its own subclass (T7_ERR_FULL: FullError, T7_ERR_TOO_LONG: TooLongError)."""

from ._library import NUMBERS, lib


class Error(Exception):
    """A call of libt7 refused: code is the T7_ERR_ value, name its name ("T7_ERR_FULL")."""

    code = 0
    name = ""

    def __init__(self, call, code=None):
        code = self.code if code is None else code
        self.code = code
        self.name = NAMES.get(code, "")
        self.call = call
        super().__init__(f"{call}: {lib.t7_strerror(code).decode()} ({self.name or code})")


PREFIX = "T7_ERR_"
NAMES = {code: name for name, code in NUMBERS.items() if name.startswith(PREFIX)}
BY_CODE = {}
for _code, _name in NAMES.items():
    _class = "".join(part.title() for part in _name[len(PREFIX):].split("_")) + "Error"
    BY_CODE[_code] = type(_class, (Error,), {"code": _code, "__module__": "t7"})
    globals()[_class] = BY_CODE[_code]


class Stopped(BY_CODE[NUMBERS["T7_ERR_DOWN"]]):
    """The link stopped while a call waited on it; reason is the stop's text (None when it
    was stopped on purpose)."""

    def __init__(self, reason):
        self.code = NUMBERS["T7_ERR_DOWN"]
        self.name = "T7_ERR_DOWN"
        self.call = "link"
        self.reason = reason
        Exception.__init__(self, f"the link stopped: {reason or 'stopped'}")


Error.__module__ = Stopped.__module__ = "t7"


def check(call, result):
    """result when it is T7_OK (or a count); the result's exception when negative."""
    if result < 0:
        raise BY_CODE.get(result, Error)(call, result)
    return result


__all__ = ["Error", "Stopped", "check"] + [cls.__name__ for cls in BY_CODE.values()]
