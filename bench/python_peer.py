#!/usr/bin/env python3
"""The Python far end's row of `make bench`: `t7 load` against examples/python/echo_server.py (the
far end of the t7 package, t7.serve) on 127.0.0.1, LINKS links offered RATE blocks/s each for
SECONDS, every echo checked by t7 load; the median of RUNS runs of blocks/s echoed.

usage: python_peer.py PATH_TO_T7 PYTHON_PACKAGE_DIR LIBT7 [OUT_DIR]
Exit status 1 when a run failed or t7 load found an error."""
import json
import os
import statistics
import subprocess
import sys

import python_row

LINKS = 16
RATE = 10000
SECONDS = 3
RUNS = 3
RUN_LIMIT_S = 60
HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "examples", "python", "echo_server.py")


def one_run(program, port, server_pid):
    done = subprocess.run([program, "load", f"tcp:127.0.0.1:{port}", "--links", str(LINKS),
                           "--rate", str(RATE), "--duration", str(SECONDS), "--server-pid",
                           str(server_pid), "--json"], capture_output=True, timeout=RUN_LIMIT_S,
                          check=False)
    report = json.loads(done.stdout)
    if report["errors"]["total"] != 0 or report["blocks_echoed"] != report["blocks_sent"]:
        raise RuntimeError(f"t7 load found errors: {json.dumps(report['errors'])}")
    return report


def main(argv):
    given = python_row.arguments(argv, __doc__)
    if given is None:
        return python_row.USAGE
    program, package, library, out_dir = given
    env = dict(os.environ, T7_LIBRARY=library, PYTHONPATH=package)
    try:
        with python_row.server([sys.executable, SERVER, "127.0.0.1", "0"], "echo_server.py",
                               env) as (port, pid):
            reports = [one_run(program, port, pid) for _ in range(RUNS)]
    except (RuntimeError, OSError, ValueError, KeyError, subprocess.TimeoutExpired) as error:
        print(f"python_peer: {error}", file=sys.stderr)
        return 1
    rates = [r["blocks_per_s"] for r in reports]
    p99 = statistics.median(r["round_trip_ms"]["p99"] for r in reports)
    median = statistics.median(rates)
    offered = LINKS * RATE
    return python_row.finish(
        "python_peer", ["row", "blocks/s echoed", "of offered", "round-trip p99"],
        ["---", "---:", "---:", "---:"],
        [f"t7 load, {LINKS} links x {RATE} blocks/s, against the Python far end",
         f"{median:,.0f} (median of {RUNS}; {min(rates):,.0f} to {max(rates):,.0f})",
         f"{median / offered:.2f}", f"{p99:.2f} ms"],
        out_dir, {"links": LINKS, "rate": RATE, "blocks_per_s": rates})


if __name__ == "__main__":
    sys.exit(main(sys.argv))
