"""Finding libt7 and declaring its functions and structures from the generated tables."""

import ctypes
import ctypes.util
import os
import pathlib

from . import _constants

NUMBERS = _constants.NUMBERS
MAJOR = NUMBERS["T7_VERSION_MAJOR"]
LIBRARY_FILE = f"libt7.so.{MAJOR}"
# The package is installed under LIBDIR/python3/dist-packages (or site-packages), so the
# library of the same install lies three folders up.
INSTALLED_LIBDIR = pathlib.Path(__file__).resolve().parents[3]

# C types of the headers in ctypes. Pointers to bytes are passed as Python bytes (no copy);
# in a callback they arrive as addresses, read once with ctypes.string_at.
SCALARS = {
    "void": None,
    "int": ctypes.c_int,
    "size_t": ctypes.c_size_t,
    "int8_t": ctypes.c_int8,
    "uint8_t": ctypes.c_uint8,
    "int16_t": ctypes.c_int16,
    "uint16_t": ctypes.c_uint16,
    "int32_t": ctypes.c_int32,
    "uint32_t": ctypes.c_uint32,
    "int64_t": ctypes.c_int64,
    "uint64_t": ctypes.c_uint64,
    "void*": ctypes.c_void_p,
    "const char*": ctypes.c_char_p,
}
ARGUMENT_POINTERS = {"const uint8_t*": ctypes.c_char_p}
CALLBACK_POINTERS = {"const uint8_t*": ctypes.c_void_p}
# Any other pointer (an opaque handle: t7_link*, and the far end's when it comes) is an address.
OPAQUE_POINTER = ctypes.c_void_p


class LibraryNotFound(ImportError):
    pass


def _candidates():
    named = os.environ.get("T7_LIBRARY")
    if named:
        yield named
        return
    yield str(INSTALLED_LIBDIR / LIBRARY_FILE)
    found = ctypes.util.find_library("t7")
    if found:
        yield found


def _load():
    tried = []
    for path in _candidates():
        try:
            return ctypes.CDLL(path)
        except OSError as error:
            tried.append(f"{path} ({error})")
    raise LibraryNotFound(f"t7: {LIBRARY_FILE} not found (tried {'; '.join(tried) or 'nothing'});"
                          " set T7_LIBRARY to its path or install t7 with make install")


def _ctype(name, types, pointers=None):
    if pointers and name in pointers:
        return pointers[name]
    if name in types:
        return types[name]
    if name.endswith("*"):
        return OPAQUE_POINTER
    raise LibraryNotFound(f"t7: the header's type {name} has no Python form; update the package")


def _structure(name, types):
    fields = []
    for field, kind in _constants.STRUCTURES[name]:
        if isinstance(kind, tuple):
            _, result, params = kind
            kind = ctypes.CFUNCTYPE(_ctype(result, types),
                                    *(_ctype(p, types, CALLBACK_POINTERS) for p in params))
        else:
            kind = _ctype(kind, types)
        fields.append((field, kind))
    structure = type(name, (ctypes.Structure,), {"_fields_": fields})
    types[f"{name}*"] = ctypes.POINTER(structure)
    types[f"const {name}*"] = ctypes.POINTER(structure)
    return structure


def _declare(lib, types):
    for name, (result, params) in _constants.FUNCTIONS.items():
        function = getattr(lib, name, None)
        if function is None:
            continue  # a function of a later header than this library: absent
        function.restype = _ctype(result, types)
        function.argtypes = [_ctype(p, types, ARGUMENT_POINTERS) for p in params]


lib = _load()
_types = dict(SCALARS)
STRUCTURES = {name: _structure(name, _types) for name in _constants.STRUCTURES}
_declare(lib, _types)

LIBRARY_VERSION = lib.t7_version().decode()
_number = lib.t7_version_number()
if _number >> 16 != MAJOR or _number < NUMBERS["T7_VERSION_NUMBER"]:
    raise LibraryNotFound(f"t7: needs libt7 {_constants.TEXTS['T7_VERSION']} or a later {MAJOR}.x,"
                          f" found {LIBRARY_VERSION}; set T7_LIBRARY to a matching library")
