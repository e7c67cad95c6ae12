"""An echo far end: every block sent back under its token, on links served until SIGTERM.
Usage: python3 echo_server.py HOST PORT (port 0 takes a free one; says where on stderr)."""

import asyncio
import signal
import sys

import t7


async def echo(session):
    async for token, data in session:
        await session.send(token, data)


async def main(host, port):
    served = asyncio.ensure_future(t7.serve(echo, host, port, ready=lambda where: print(
        f"echo_server: listening on {where[0]}:{where[1]}", file=sys.stderr, flush=True)))
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, served.cancel)
    try:
        await served
    except asyncio.CancelledError:
        pass


if __name__ == "__main__":
    if len(sys.argv) != 3 or not sys.argv[2].isdigit():
        sys.exit("usage: echo_server.py HOST PORT")
    asyncio.run(main(sys.argv[1], int(sys.argv[2])))
