#!/usr/bin/env python3
"""The scale row of `make bench`: `t7 load` against `t7 serve --service echo` on 127.0.0.1.

Prints the far end's goals as figure / goal ratios with "met" or "not met": links held, server
memory per link (idle and at 2 blocks/s), echo throughput against threads (when `t7 serve` has
--threads), blocks/s in all, round-trip p99 at half that load, and every block echoed once and
in order. Traffic stays on the loopback range; every run is bounded in time (about a minute in
all). The figures of every run go to OUT/scale.json.

usage: scale.py PATH_TO_T7 [OUT_DIR]
Exit status 1 when a run gave no figures or an echo was lost, repeated, reordered or changed;
goals not met do not change it.
"""
import json
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time

GOAL_LINKS = 100_000
GOAL_BYTES_PER_LINK = 4096
GOAL_BLOCKS_PER_S = 250_000
GOAL_P99_MS = 5.0
GOAL_SCALING = 0.8  # of N times the one-thread figure
THREAD_STEPS = (1, 2, 4, 8)
SATURATING = 1.5 * GOAL_BLOCKS_PER_S  # blocks/s offered where the most the server does counts

DESCRIPTOR_MARGIN = 200  # beyond one descriptor per link, in each process
BLOCK_BYTES = 117  # the longest block: 128-byte DATA frames
MEMORY_RATE = 2
MEMORY_SECONDS = 10
LOAD_LINKS = 2000
LOAD_SECONDS = 5
CLIENT_THREADS = 6
SETUP_LIMIT_S = 60
RUN_LIMIT_S = 150  # a load run's own bound, setup and drain included
LISTEN_WAIT_S = 5
STOP_WAIT_S = 10
KB = 1024


def raise_descriptor_limit(wanted):
    """The soft limit up to `wanted` (or the hard limit, when it may not be raised); the limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for target in (wanted, hard):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (target, max(target, hard)))
            return target
        except (ValueError, OSError):
            continue
    return soft


class Server:
    """A server on a port the system chose (`t7 serve --service echo` unless argv is given; it
    prints "listening on 127.0.0.1:PORT"), stopped by its own id."""

    def __init__(self, t7, work, threads=None, argv=None):
        self.log = os.path.join(work, "serve.err")
        if argv is None:
            argv = [t7, "serve", "--listen", "127.0.0.1:0", "--service", "echo"]
            if threads is not None:
                argv += ["--threads", str(threads)]
        with open(self.log, "w") as err:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=err)
        self.port = None
        deadline = time.monotonic() + LISTEN_WAIT_S
        while self.port is None and time.monotonic() < deadline:
            with open(self.log) as err:
                found = re.search(r"listening on 127\.0\.0\.1:(\d+)", err.read())
            if found:
                self.port = int(found.group(1))
            else:
                time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_WAIT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def run_client(server, client_argv):
    """The figures (JSON on standard output) of client_argv(port, pid) against a started server,
    or None with the reason printed."""
    if server.port is None:
        print(f"scale: the server did not listen; its log: {server.log}", file=sys.stderr)
        return None
    argv = client_argv(server.port, server.process.pid)
    try:
        run = subprocess.run(argv, capture_output=True, text=True, timeout=RUN_LIMIT_S)
    except subprocess.TimeoutExpired:
        print(f"scale: {argv[0]} took more than {RUN_LIMIT_S} s: {' '.join(argv)}",
              file=sys.stderr)
        return None
    try:
        return json.loads(run.stdout)
    except json.JSONDecodeError:
        print(f"scale: {argv[0]} gave no figures (exit {run.returncode}): "
              f"{run.stderr.strip()}", file=sys.stderr)
        return None


def t7_load_argv(t7, links, rate, seconds):
    """client_argv for run_client: `t7 load` of this shape."""
    return lambda port, pid: [
        t7, "load", f"tcp:127.0.0.1:{port}", "--links", str(links), "--rate", str(rate),
        "--bytes", str(BLOCK_BYTES), "--duration", str(seconds), "--threads",
        str(CLIENT_THREADS), "--setup-limit", str(SETUP_LIMIT_S), "--server-pid", str(pid),
        "--json"]


def load(t7, work, links, rate, seconds, server_threads=None):
    """One load run against a fresh server: its figures, or None (with the reason printed)."""
    server = Server(t7, work, server_threads)
    try:
        figures = run_client(server, t7_load_argv(t7, links, rate, seconds))
        if figures is not None:
            figures["server_threads"] = server_threads
        return figures
    finally:
        server.stop()


def per_link_bytes(figures, sample):
    server = figures.get("server", {})
    if "base" not in server or figures["links_up"] == 0:
        return None
    return (server[sample]["rss_kb"] - server["base"]["rss_kb"]) * KB / figures["links_up"]


class Table:
    def __init__(self):
        self.rows = []

    def add(self, goal, figure, ratio=None, met=None, note=""):
        self.rows.append((goal, figure, "-" if ratio is None else f"{ratio:.2f}",
                          "-" if met is None else ("met" if met else "not met"), note))

    def print(self):
        print("| goal | figure | figure / goal | | note |")
        print("|---|---:|---:|---|---|")
        for row in self.rows:
            print("| " + " | ".join(row) + " |")


def has_threads_option(t7):
    usage = subprocess.run([t7, "serve", "--help"], capture_output=True, text=True, timeout=10)
    return "--threads" in usage.stdout


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: scale.py PATH_TO_T7 [OUT_DIR]")
    t7 = sys.argv[1]
    out_dir = sys.argv[2] if len(sys.argv) > 2 else None
    limit = raise_descriptor_limit(GOAL_LINKS + DESCRIPTOR_MARGIN)
    held_links = min(GOAL_LINKS, limit - DESCRIPTOR_MARGIN)
    runs = []
    table = Table()
    with tempfile.TemporaryDirectory() as work:
        # Links held and memory per link: as many links as the descriptor limit allows, idle
        # while they come up, then at 2 blocks/s each.
        memory = load(t7, work, held_links, MEMORY_RATE, MEMORY_SECONDS)
        runs.append(memory)
        if memory is not None:
            note = "" if held_links == GOAL_LINKS else \
                f"descriptor limit {limit} here (ulimit -Hn; raising it needs CAP_SYS_RESOURCE)"
            table.add(f"{GOAL_LINKS:,} links held by one t7 serve", f"{memory['links_up']:,}",
                      memory["links_up"] / GOAL_LINKS, memory["links_up"] >= GOAL_LINKS, note)
            for sample, what in (("up", "idle"), ("end", f"at {MEMORY_RATE} blocks/s")):
                per_link = per_link_bytes(memory, sample)
                if per_link is not None:
                    table.add(f"server memory per link {what} <= 4 KB",
                              f"{per_link / KB:.1f} KB", per_link / GOAL_BYTES_PER_LINK,
                              per_link <= GOAL_BYTES_PER_LINK,
                              f"RSS delta over {memory['links_up']:,} links")

        # Echo throughput against the server's threads.
        one_thread = None
        if has_threads_option(t7):
            for threads in THREAD_STEPS:
                figures = load(t7, work, LOAD_LINKS, SATURATING / LOAD_LINKS, LOAD_SECONDS,
                               threads)
                runs.append(figures)
                if figures is None:
                    continue
                rate = figures["blocks_per_s"]
                if threads == 1:
                    one_thread = rate
                    table.add("echo throughput, 1 server thread", f"{rate:,.0f} blocks/s")
                elif one_thread:
                    wanted = GOAL_SCALING * threads * one_thread
                    table.add(f"throughput, {threads} threads >= 0.8 x {threads} x one thread",
                              f"{rate:,.0f} blocks/s", rate / wanted, rate >= wanted)
        else:
            table.add("echo throughput scales with threads", "not measurable yet", None, None,
                      "t7 serve has no --threads")

        # Blocks/s in all, offered beyond the goal (a run offered exactly the goal falls short
        # of it by its timing alone); round-trip p99 at half the goal.
        full = load(t7, work, LOAD_LINKS, SATURATING / LOAD_LINKS, LOAD_SECONDS)
        runs.append(full)
        if full is not None:
            table.add(f"{GOAL_BLOCKS_PER_S:,} blocks/s in all", f"{full['blocks_per_s']:,.0f}",
                      full["blocks_per_s"] / GOAL_BLOCKS_PER_S,
                      full["blocks_per_s"] >= GOAL_BLOCKS_PER_S,
                      f"{LOAD_LINKS:,} links offered {SATURATING:,.0f}/s; server CPU "
                      f"{full.get('server', {}).get('cpu_percent', 0):.0f}%, client CPU "
                      f"{full['client_cpu_percent']:.0f}%")
        half = load(t7, work, LOAD_LINKS, GOAL_BLOCKS_PER_S / 2 / LOAD_LINKS, LOAD_SECONDS)
        runs.append(half)
        if half is not None:
            p99 = half["round_trip_ms"]["p99"]
            table.add(f"round-trip p99 < {GOAL_P99_MS:g} ms at {GOAL_BLOCKS_PER_S // 2:,} blocks/s",
                      f"{p99:.2f} ms", p99 / GOAL_P99_MS, p99 < GOAL_P99_MS,
                      f"p50 {half['round_trip_ms']['p50']:.2f} ms; {half['blocks_per_s']:,.0f} "
                      f"blocks/s echoed; server CPU "
                      f"{half.get('server', {}).get('cpu_percent', 0):.0f}%")

    done = [r for r in runs if r is not None]
    echo_errors = sum(r["errors"][k] for r in done
                      for k in ("lost", "duplicates", "out_of_order", "corrupt", "never_sent"))
    other_errors = sum(r["errors"]["total"] for r in done) - echo_errors
    blocks = sum(r["blocks_sent"] for r in done)
    table.add("every block echoed once and in order", f"{echo_errors} faults",
              None, echo_errors == 0 and len(done) == len(runs),
              f"{blocks:,} blocks in {len(done)} of {len(runs)} runs; {other_errors} links "
              "not up or dropped")
    table.print()
    if out_dir:
        with open(os.path.join(out_dir, "scale.json"), "w") as out:
            json.dump(runs, out, indent=1)
    return 0 if echo_errors == 0 and len(done) == len(runs) else 1


if __name__ == "__main__":
    sys.exit(main())
