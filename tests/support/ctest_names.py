"""Every CTest name of a build tree is Suite.Case in CamelCase, as GoogleTest names its own:
Prefix/Suite.Case/Name for a table's case, Suite.Case<Type> for a typed test. Prints the names
that are not, and fails.

Usage: ctest_names.py CTEST BUILD_DIR
"""
import json
import re
import subprocess
import sys

WORD = r"[A-Z][A-Za-z0-9]*"
NAME = re.compile(rf"({WORD}/)?{WORD}\.{WORD}(/{WORD}|<[A-Za-z0-9_:]+>)?")


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: ctest_names.py CTEST BUILD_DIR", file=sys.stderr)
        return 2
    ctest, build = sys.argv[1:]
    listing = subprocess.run([ctest, "--test-dir", build, "--show-only=json-v1"],
                             capture_output=True, text=True, timeout=120, check=False)
    if listing.returncode != 0:
        print(f"ctest_names: ctest could not list {build}: {listing.stderr.strip()}",
              file=sys.stderr)
        return 1
    names = [test["name"] for test in json.loads(listing.stdout)["tests"]]
    wrong = [name for name in names if not NAME.fullmatch(name)]
    for name in wrong:
        print(f"ctest_names: '{name}' is not Suite.Case in CamelCase (tests/README.md)")
    return 1 if wrong or not names else 0


if __name__ == "__main__":
    sys.exit(main())
