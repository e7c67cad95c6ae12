"""What the Python tests of t7 serve share: waiting for what a server prints."""
import re
import sys
import time

BOUND_S = 10


def wait_for(path, pattern, bound=BOUND_S):
    """The first match of pattern in the file at path, within bound seconds; else the test fails
    with the file's text."""
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        with open(path) as f:
            found = re.search(pattern, f.read())
        if found:
            return found
        time.sleep(0.05)
    with open(path) as f:
        sys.exit("FAIL: no %r in %s:\n%s" % (pattern, path, f.read()))
