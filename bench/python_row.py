"""What the Python rows of `make bench` share: their command line (PATH_TO_T7 PYTHON_PACKAGE_DIR
LIBT7 [OUT_DIR]), the server a row starts, reads the port of and stops, and the row's end: its
table of one row printed and its figures kept as NAME.json in OUT_DIR."""
import contextlib
import json
import os
import subprocess
import sys

import listening

USAGE = 2
START_LIMIT_S = 10


def arguments(argv, doc):
    """(program, package, library, out_dir or None) of the command line; None once the usage
    line of doc (its second paragraph) has been printed."""
    if len(argv) not in (4, 5):
        print(doc.split("\n\n")[1], file=sys.stderr)
        return None
    return (*argv[1:4], argv[4] if len(argv) == 5 else None)


@contextlib.contextmanager
def server(command, what, env=None):
    """(port, pid) of a server started with command, which says "listening on 127.0.0.1:PORT"
    on standard error; the server is stopped at the end."""
    process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        yield listening.port_of(process, what, START_LIMIT_S), process.pid
    finally:
        process.terminate()
        process.wait(START_LIMIT_S)


def finish(name, header, rule, row, out_dir, figures):
    """Prints the table of one row (header and row: their cells; rule: "---" or "---:" a
    column), writes figures to out_dir/NAME.json when out_dir is given; the status 0."""
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join(rule) + "|")
    print("| " + " | ".join(row) + " |")
    if out_dir is not None:
        with open(os.path.join(out_dir, f"{name}.json"), "w") as out:
            json.dump(figures, out)
    return 0
