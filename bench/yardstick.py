#!/usr/bin/env python3
"""The yardstick row of `make bench`: `t7 serve` against a raw epoll echo server without a
protocol (bench/raw_echo_server.cpp), under the same load (bench/raw_echo_client.cpp for the raw
server, `t7 load` for t7: LINKS links, 117-byte blocks, at most 50 unechoed per link, every echo
checked), at 1 and 4 server threads. Prints t7 / raw for:

  - blocks/s at saturation: the raw server's links send as fast as their windows allow, and t7
    is then offered what the raw server echoed, for SATURATED_T7_SECONDS only (t7 load sends
    every block it was offered, and what t7 serve could not echo in time drains afterwards);
  - server CPU per block at FIXED_LOAD blocks/s in all;
  - round-trip p99 at FIXED_LOAD blocks/s;
  - server memory per link, idle, once the links of that run are up (RSS delta / links).

Each ratio is of two runs made one after the other in the same repetition. Runs stay on
127.0.0.1 and are bounded in time (about 40 s in all by default; --seconds and --repeat make it
longer: with several repetitions the table gives min / median / max). The figures of every run
go to OUT/yardstick.json.

usage: yardstick.py PATH_TO_T7 PATH_TO_RAW_SERVER PATH_TO_RAW_CLIENT [OUT_DIR]
                    [--seconds S] [--repeat N]
Exit status 1 when a run gave no figures or an echo was lost, repeated, reordered or changed.
"""
import argparse
import json
import os
import statistics
import sys
import tempfile

import scale

THREADS = (1, 4)
LINKS = 2000
FIXED_LOAD = 40_000  # blocks/s in all, where CPU per block and p99 are compared
SATURATING_RATE = 1000  # blocks/s each link is offered: far beyond what its window lets through
SECONDS = 3
SATURATED_T7_SECONDS = 1
ECHO_FAULTS = ("lost", "duplicates", "out_of_order", "corrupt", "never_sent")


def raw_client_argv(client, links, rate, seconds):
    return lambda port, pid: [
        client, "--port", str(port), "--links", str(links), "--rate", str(rate), "--bytes",
        str(scale.BLOCK_BYTES), "--duration", str(seconds), "--threads",
        str(scale.CLIENT_THREADS), "--server-pid", str(pid)]


def one_run(work, server_argv, client_argv):
    server = scale.Server(None, work, argv=server_argv)
    try:
        return scale.run_client(server, client_argv)
    finally:
        server.stop()


def figures(run):
    """blocks/s, CPU seconds per block, p99 ms, bytes per idle link; None where not measured."""
    server = run.get("server", {})
    rate = run["blocks_per_s"]
    cpu = server.get("cpu_percent")
    per_block = cpu / 100 / rate if cpu is not None and rate > 0 else None
    memory = None
    if "base" in server and run["links_up"] > 0:
        memory = (server["up"]["rss_kb"] - server["base"]["rss_kb"]) * scale.KB / run["links_up"]
    return {"blocks_per_s": rate, "cpu_per_block_s": per_block,
            "p99_ms": run["round_trip_ms"]["p99"], "bytes_per_link": memory}


def ratio(t7, raw):
    if t7 is None or raw is None or raw <= 0:
        return None
    return t7 / raw


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    if len(values) == 1:
        return f"{values[0]:.3f}"
    return f"{min(values):.3f} / {statistics.median(values):.3f} / {max(values):.3f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("t7")
    parser.add_argument("raw_server")
    parser.add_argument("raw_client")
    parser.add_argument("out_dir", nargs="?")
    parser.add_argument("--seconds", type=float, default=SECONDS,
                        help="seconds of sending in each run")
    parser.add_argument("--repeat", type=int, default=1, help="repetitions of every run")
    args = parser.parse_args()
    scale.raise_descriptor_limit(LINKS + scale.DESCRIPTOR_MARGIN)

    runs = []
    # ratios[(threads, figure)]: one t7 / raw ratio per repetition
    ratios = {}
    absolute = {}
    with tempfile.TemporaryDirectory() as work:
        for repetition in range(args.repeat):
            for threads in THREADS:
                t7_server = [args.t7, "serve", "--listen", "127.0.0.1:0", "--service", "echo",
                             "--threads", str(threads)]
                raw_server = [args.raw_server, "--listen", "127.0.0.1:0", "--threads",
                              str(threads)]
                measured = {}

                def measure(load, name, server, client):
                    run = one_run(work, server, client)
                    runs.append({"repetition": repetition, "threads": threads, "load": load,
                                 "server": name, "figures": run})
                    measured[(load, name)] = figures(run) if run is not None else None
                    return measured[(load, name)]

                raw = measure("saturated", "raw", raw_server,
                              raw_client_argv(args.raw_client, LINKS, SATURATING_RATE,
                                              args.seconds))
                if raw is not None:
                    measure("saturated", "t7", t7_server,
                            scale.t7_load_argv(args.t7, LINKS, raw["blocks_per_s"] / LINKS,
                                               SATURATED_T7_SECONDS))
                fixed = FIXED_LOAD / LINKS
                measure("fixed", "raw", raw_server,
                        raw_client_argv(args.raw_client, LINKS, fixed, args.seconds))
                measure("fixed", "t7", t7_server,
                        scale.t7_load_argv(args.t7, LINKS, fixed, args.seconds))
                if any(value is None for value in measured.values()):
                    continue
                picks = (("blocks/s at saturation", "saturated", "blocks_per_s"),
                         (f"CPU per block at {FIXED_LOAD:,} blocks/s", "fixed", "cpu_per_block_s"),
                         (f"round-trip p99 at {FIXED_LOAD:,} blocks/s", "fixed", "p99_ms"),
                         ("memory per idle link", "fixed", "bytes_per_link"))
                for figure, load, key in picks:
                    t7_value = measured[(load, "t7")][key]
                    raw_value = measured[(load, "raw")][key]
                    ratios.setdefault((threads, figure), []).append(ratio(t7_value, raw_value))
                    absolute.setdefault((threads, figure), []).append((t7_value, raw_value))

    print(f"| figure, {LINKS:,} links of {scale.BLOCK_BYTES}-byte blocks | threads | "
          "t7 / raw | t7 | raw |")
    print("|---|---:|---:|---:|---:|")
    units = {"blocks/s": (1, "{:,.0f}"), "CPU": (1e6, "{:.2f} µs"), "round-trip": (1, "{:.2f} ms"),
             "memory": (1, "{:,.0f} B")}
    for (threads, figure), values in ratios.items():
        scale_by, form = next(u for k, u in units.items() if figure.startswith(k))
        last_t7, last_raw = absolute[(threads, figure)][-1]
        show = lambda v: "-" if v is None else form.format(v * scale_by)
        print(f"| {figure} | {threads} | {spread(values)} | {show(last_t7)} | {show(last_raw)} |")

    done = [r["figures"] for r in runs if r["figures"] is not None]
    faults = sum(r["errors"][k] for r in done for k in ECHO_FAULTS)
    print(f"every block echoed once and in order: {faults} faults in {len(done)} of {len(runs)} "
          f"runs ({sum(r['blocks_sent'] for r in done):,} blocks)")
    if args.out_dir:
        with open(os.path.join(args.out_dir, "yardstick.json"), "w") as out:
            json.dump(runs, out, indent=1)
    return 0 if faults == 0 and len(done) == len(runs) else 1


if __name__ == "__main__":
    sys.exit(main())
