#!/usr/bin/env python3
"""echo_client.py ADDRESS: opens a link to an echo service (tcp:HOST:PORT), sends 1,000 blocks
of random lengths and checks that every one comes back once and in order. Exit status 0 only
then; 1 with a one-line reason otherwise, 2 for a wrong command line."""

import asyncio
import random
import sys

import t7

BLOCKS = 1000
SECONDS = 60


async def echo(address):
    rng = random.Random()
    sent = [(n, rng.randbytes(rng.randint(0, t7.MAX_BLOCK))) for n in range(BLOCKS)]
    async with await t7.open_link(address) as link:
        async def send_all():
            for token, data in sent:
                await link.send(token, data)

        sender = asyncio.create_task(send_all())
        for number, expected in enumerate(sent):
            got = await link.receive()
            if got != expected:
                raise RuntimeError(f"block {number} came back as token {got[0]} with"
                                   f" {len(got[1])} bytes, not token {expected[0]} with"
                                   f" {len(expected[1])}")
        await sender


def main(argv):
    if len(argv) != 2:
        print("usage: echo_client.py ADDRESS (tcp:HOST:PORT)", file=sys.stderr)
        return 2
    try:
        asyncio.run(asyncio.wait_for(echo(argv[1]), SECONDS))
    except (t7.Error, OSError, ValueError, RuntimeError, TimeoutError) as error:
        print(f"echo_client.py: {error or type(error).__name__}", file=sys.stderr)
        return 1
    print(f"echo_client.py: {BLOCKS} blocks came back once and in order")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
