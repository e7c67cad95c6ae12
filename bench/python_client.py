#!/usr/bin/env python3
"""The Python row of `make bench`: blocks/s of the asyncio client of the t7 package (one link,
t7.open_link, sending while reading) against `t7 serve --service echo` on 127.0.0.1, with every
echo checked once and in order; the median of RUNS runs as a ratio to the goal.

usage: python_client.py PATH_TO_T7 PYTHON_PACKAGE_DIR LIBT7 [OUT_DIR]
Exit status 1 when a run failed or an echo was wrong; a goal not met does not change it."""
import asyncio
import os
import random
import statistics
import sys
import time

import python_row

GOAL_BLOCKS_PER_S = 20_000
BLOCKS = 20_000
RUNS = 5
RUN_LIMIT_S = 60


async def one_run(t7, port, sent):
    async with await t7.open_link(f"tcp:127.0.0.1:{port}") as link:
        async def send_all():
            for token, data in sent:
                await link.send(token, data)

        start = time.perf_counter()
        sender = asyncio.create_task(send_all())
        for expected in sent:
            if await link.receive() != expected:
                raise RuntimeError("an echo was lost, repeated, reordered or changed")
        await sender
        return len(sent) / (time.perf_counter() - start)


def main(argv):
    given = python_row.arguments(argv, __doc__)
    if given is None:
        return python_row.USAGE
    program, package, library, out_dir = given
    os.environ["T7_LIBRARY"] = library
    sys.path.insert(0, package)
    import t7

    rng = random.Random(1)
    sent = [(rng.randrange(0x10000), rng.randbytes(rng.randint(0, t7.MAX_BLOCK)))
            for _ in range(BLOCKS)]
    command = [program, "serve", "--listen", "127.0.0.1:0", "--service", "echo", "--threads", "1"]
    try:
        with python_row.server(command, "t7 serve") as (port, _):
            rates = [asyncio.run(asyncio.wait_for(one_run(t7, port, sent), RUN_LIMIT_S))
                     for _ in range(RUNS)]
    except (RuntimeError, t7.Error, OSError, TimeoutError) as error:
        print(f"python_client: {error}", file=sys.stderr)
        return 1
    median = statistics.median(rates)
    ratio = median / GOAL_BLOCKS_PER_S
    return python_row.finish(
        "python_client", ["goal", "figure", "figure / goal", ""], ["---", "---:", "---:", "---"],
        [f"asyncio client, one link, {BLOCKS} blocks of 0 to {t7.MAX_BLOCK} bytes:"
         f" {GOAL_BLOCKS_PER_S} blocks/s", f"{median:,.0f} blocks/s (median of {RUNS};"
         f" {min(rates):,.0f} to {max(rates):,.0f})", f"{ratio:.2f}",
         "met" if ratio >= 1 else "not met"],
        out_dir, {"blocks": BLOCKS, "blocks_per_s": rates, "median": median})


if __name__ == "__main__":
    sys.exit(main(sys.argv))
