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
import time

import listening

LINKS = 16
RATE = 10000
SECONDS = 3
RUNS = 3
START_LIMIT_S = 10
RUN_LIMIT_S = 60
HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "examples", "python", "echo_server.py")


def start_server(package, library):
    env = dict(os.environ, T7_LIBRARY=library, PYTHONPATH=package)
    server = subprocess.Popen([sys.executable, SERVER, "127.0.0.1", "0"], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
    return server, listening.port_of(server, "echo_server.py", START_LIMIT_S)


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
    if len(argv) not in (4, 5):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    program, package, library = argv[1:4]
    server, port = start_server(package, library)
    try:
        reports = [one_run(program, port, server.pid) for _ in range(RUNS)]
    except (RuntimeError, OSError, ValueError, KeyError, subprocess.TimeoutExpired) as error:
        print(f"python_peer: {error}", file=sys.stderr)
        return 1
    finally:
        server.terminate()
        server.wait(START_LIMIT_S)
    rates = [r["blocks_per_s"] for r in reports]
    p99 = statistics.median(r["round_trip_ms"]["p99"] for r in reports)
    median = statistics.median(rates)
    offered = LINKS * RATE
    print("| row | blocks/s echoed | of offered | round-trip p99 |")
    print("|---|---:|---:|---:|")
    print(f"| t7 load, {LINKS} links x {RATE} blocks/s, against the Python far end |"
          f" {median:,.0f} (median of {RUNS}; {min(rates):,.0f} to {max(rates):,.0f}) |"
          f" {median / offered:.2f} | {p99:.2f} ms |")
    if len(argv) == 5:
        with open(os.path.join(argv[4], "python_peer.json"), "w") as out:
            json.dump({"links": LINKS, "rate": RATE, "blocks_per_s": rates}, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
