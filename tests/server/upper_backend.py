#!/usr/bin/env python3
"""A backend for t7 serve's tests: answers every block record with its data in capitals, under
the same token, and writes one line per record it gets to LOG ("client tcp:127.0.0.1:40312",
"up 64" (the INIT record's length), "block 0001 hello", "ended the client went: ..."). On standard input and output (exec:), or with --listen on
127.0.0.1 port 0 for one TCP connection (tcp:), the port printed on its first line.
With --close-after N it sends its answer to the Nth block, then closes; with --as-is it answers
every block with its data as it came."""
import argparse
import socket
import struct
import sys

KINDS = {0: "block", 1: "up", 2: "released", 3: "restored", 4: "ended", 5: "client"}


def serve(read, write, log, close_after, as_is):
    blocks = 0
    while True:
        header = read(3)
        if len(header) < 3:
            return
        length, kind = struct.unpack(">HB", header)
        body = read(length - 1)
        if kind == 0:
            token, data = struct.unpack(">H", body[:2])[0], body[2:]
            log.write("block %04x %s\n" % (token, data.decode()))
            answer = body if as_is else body[:2] + data.upper()
            write(struct.pack(">HB", len(answer) + 1, 0) + answer)
            blocks += 1
            if blocks == close_after:
                log.flush()
                return
        elif kind == 1:
            log.write("up %d\n" % len(body))
        else:
            log.write("%s %s\n" % (KINDS[kind], body.decode()))
        log.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("log")
    parser.add_argument("--listen", action="store_true")
    parser.add_argument("--close-after", type=int, default=0)
    parser.add_argument("--as-is", action="store_true")
    args = parser.parse_args()
    with open(args.log, "w") as log:
        if not args.listen:
            stdin, stdout = sys.stdin.buffer, sys.stdout.buffer

            def write(data):
                stdout.write(data)
                stdout.flush()

            serve(stdin.read, write, log, args.close_after, args.as_is)
            return
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        server.settimeout(20)
        print(server.getsockname()[1], flush=True)
        connection, _ = server.accept()
        stream = connection.makefile("rb")
        serve(stream.read, connection.sendall, log, args.close_after, args.as_is)
        connection.close()


if __name__ == "__main__":
    main()
