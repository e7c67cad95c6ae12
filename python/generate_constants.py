"""Writes t7/_constants.py from the library's headers: the numbers (enums and #defines), the
growing structures' fields and the functions' prototypes, as the headers have them, so the
binding never types one of them again. Usage: generate_constants.py VERSION_H OUTPUT HEADER...
(t7.h and the headers beside it, peer.h among them)."""

import pathlib
import pprint
import re
import sys

INTEGER = r"-?(?:0x[0-9A-Fa-f]+|\d+)"
# Names the header defines from the C library's own limits.
KNOWN_LIMITS = {"UINT64_MAX": 2**64 - 1}


def strip_comments(text):
    return re.sub(r"/\*.*?\*/", " ", text, flags=re.S)


def numbers(text):
    """Every T7_ name given a whole number, from enums and object-like #defines."""
    found = {}
    for body in re.findall(r"\benum\s*\w*\s*\{(.*?)\}", text, flags=re.S):
        for name, value in re.findall(r"\b(T7_\w+)\s*=\s*(" + INTEGER + r")", body):
            found[name] = int(value, 0)
    for name, value in re.findall(r"^#define\s+(T7_\w+)\s+(\S+)\s*$", text, flags=re.M):
        if re.fullmatch(INTEGER, value):
            found[name] = int(value, 0)
        elif value in KNOWN_LIMITS:
            found[name] = KNOWN_LIMITS[value]
    return found


def texts(text):
    return dict(re.findall(r'^#define\s+(T7_\w+)\s+"([^"]*)"', text, flags=re.M))


def c_type(declaration):
    """The type of a declaration without its name: 'const uint8_t* bytes' -> 'const uint8_t*'."""
    declaration = " ".join(declaration.split())
    match = re.fullmatch(r"(.*?[\s*])(\w+)", declaration)
    return " ".join(match.group(1).replace("*", " * ").split()).replace(" *", "*")


def parameters(listed):
    listed = listed.strip()
    if listed in ("", "void"):
        return []
    return [c_type(p) for p in listed.split(",")]


def structures(text):
    """t7_callbacks and the like: [(field, type)] where a function pointer's type is
    ('function', result, [parameter types])."""
    found = {}
    for name, body in re.findall(r"typedef\s+struct\s+(t7_\w+)\s*\{(.*?)\}\s*\1\s*;", text, re.S):
        fields = []
        for member in filter(None, (m.strip() for m in body.split(";"))):
            pointer = re.fullmatch(r"(.+?)\s*\(\s*\*\s*(\w+)\s*\)\s*\((.*)\)", member, re.S)
            if pointer:
                result, field, listed = pointer.groups()
                fields.append((field, ("function", c_type(result + " x"), parameters(listed))))
            else:
                fields.append((member.split()[-1], c_type(member)))
        found[name] = fields
    return found


def functions(text):
    """Every T7_API function: name -> (result type, [parameter types])."""
    found = {}
    for result, name, listed in re.findall(r"\bT7_API\s+([^;(]*?[\s*])(t7_\w+)\s*\(([^)]*)\)\s*;",
                                           text):
        found[name] = (c_type(result + " x"), parameters(listed))
    return found


def main(version_h, output, *headers):
    header = "\n".join(strip_comments(pathlib.Path(h).read_text()) for h in headers)
    version = strip_comments(pathlib.Path(version_h).read_text())
    values = numbers(header) | numbers(version)
    values["T7_VERSION_NUMBER"] = (values["T7_VERSION_MAJOR"] << 16 |
                                   values["T7_VERSION_MINOR"] << 8 | values["T7_VERSION_PATCH"])
    made = {
        "NUMBERS": values,
        "TEXTS": texts(version),
        "STRUCTURES": structures(header),
        "FUNCTIONS": functions(header),
    }
    lines = ['"""Made from the t7 headers at build time (python/generate_constants.py)."""', ""]
    for name, value in made.items():
        lines.append(f"{name} = {pprint.pformat(value, width=100, sort_dicts=False)}")
    out = pathlib.Path(output)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit("usage: generate_constants.py VERSION_H OUTPUT HEADER...")
    main(*sys.argv[1:])
