#!/usr/bin/env python3
"""t7 serve --metrics on 127.0.0.1: after a link has carried three blocks, /metrics is fetched
and parsed by the Prometheus client library's own parser; every family has its help and type,
counters are named *_total, and the figures are the link's (a connection that sent no INIT is
accepted but no open link). Bytes that claim long frames again and again are counted as frames
passed over unchecked, while their connection is open and after it ended. Other paths are not
served, and a request that is not HTTP does not stop the endpoint."""
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from prometheus_client.parser import text_string_to_metric_families
from serve_util import make_db, wait_for

T7 = sys.argv[1]
BOUND_S = 10
# Bytes that claim a long frame at every start byte: checking each would cost hundreds of bytes.
OVERSPENDING = bytes([0x5A, 0x11, 0x22, 0x03, 0xFA]) * 2000
UNCHECKED = ("t7_serve_frames_unchecked_total", frozenset())


def fetch(url, method="GET"):
    request = urllib.request.Request(url, method=method)
    with urllib.request.urlopen(request, timeout=BOUND_S) as response:
        return response.status, response.headers["Content-Type"], response.read().decode()


def samples(text):
    """{(name, frozenset(labels)): value}; fails on a family without help or type."""
    found = {}
    for family in text_string_to_metric_families(text):
        assert family.documentation, "%s has no HELP" % family.name
        assert family.type in ("counter", "gauge"), "%s is %s" % (family.name, family.type)
        for sample in family.samples:
            if family.type == "counter":
                assert sample.name.endswith("_total"), sample.name
            found[(sample.name, frozenset(sample.labels.items()))] = sample.value
    return found


def poll(url, done, what):
    """The samples of the first scrape for which done(samples) holds, within BOUND_S."""
    deadline = time.monotonic() + BOUND_S
    while True:
        got = samples(fetch(url)[2])
        if done(got):
            return got
        if time.monotonic() > deadline:
            sys.exit("FAIL: %s" % what)
        time.sleep(0.1)


def ended(got):
    return sum(value for (name, _), value in got.items() if name == "t7_serve_links_ended_total")


def main():
    with tempfile.TemporaryDirectory() as work:
        db = make_db(T7, work)
        log = os.path.join(work, "serve.err")
        with open(log, "w") as err:
            serve = subprocess.Popen([T7, "serve", "--listen", "127.0.0.1:0", "--metrics",
                                      "127.0.0.1:0"], stderr=err)
        try:
            port = wait_for(log, r"listening on 127\.0\.0\.1:(\d+)").group(1)
            url = "http://%s/metrics" % wait_for(log, r"metrics on http://([\d.:]+)/metrics").group(1)
            status, content_type, text = fetch(url)
            assert status == 200 and content_type.startswith("text/plain; version=0.0.4"), \
                (status, content_type)
            assert samples(text)[("t7_serve_links_accepted_total", frozenset())] == 0

            # A connection that never sends an INIT is no link: it is accepted, not open.
            silent = socket.create_connection(("127.0.0.1", int(port)), BOUND_S)
            client = subprocess.Popen(
                "{ printf '0001 one\\n0002 two\\n0003 three\\n'; sleep 1; } | "
                "%s connect --db %s tcp:127.0.0.1:%s" % (T7, db, port),
                shell=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            out, _ = client.communicate(timeout=BOUND_S)
            assert client.returncode == 0 and out.count(b"\n") == 3, (client.returncode, out)

            want = {
                ("t7_serve_links_accepted_total", frozenset()): 2,
                ("t7_serve_links_open", frozenset()): 0,
                ("t7_serve_links_ended_total", frozenset({("reason", "client_went")})): 1,
                ("t7_serve_blocks_received_total", frozenset()): 3,
                ("t7_serve_blocks_sent_total", frozenset()): 3,
            }
            deadline = time.monotonic() + BOUND_S
            while True:
                got = samples(fetch(url)[2])
                if all(got.get(key) == value for key, value in want.items()):
                    break
                if time.monotonic() > deadline:
                    sys.exit("FAIL: the metrics are not the link's: %r" %
                             {key: got.get(key) for key in want})
                time.sleep(0.1)
            silent.close()
            assert got[("t7_serve_bytes_received_total", frozenset())] > 0
            assert got[("t7_serve_crc_failures_total", frozenset())] == 0
            assert ("t7_serve_loop_lag_seconds", frozenset({("thread", "0")})) in got
            assert ("t7_serve_naks_total",
                    frozenset({("direction", "sent"), ("reason", "bad_crc")})) in got

            # Frames passed over unchecked count while their link is open, and stay counted
            # once it has ended.
            assert got[UNCHECKED] == 0, got[UNCHECKED]
            with socket.create_connection(("127.0.0.1", int(port)), BOUND_S) as raw:
                raw.sendall(OVERSPENDING)
                live = poll(url, lambda got: got[UNCHECKED] > 0,
                            "no frame passed over unchecked")[UNCHECKED]
            got = poll(url, lambda got: ended(got) ==
                       got[("t7_serve_links_accepted_total", frozenset())],
                       "the links did not all end")
            assert got[UNCHECKED] >= live, (got[UNCHECKED], live)

            # A request that is not HTTP is dropped; the endpoint goes on serving.
            host, _, metrics_port = url.split("/")[2].partition(":")
            with socket.create_connection((host, int(metrics_port)), BOUND_S) as raw:
                raw.sendall(b"\x00\x01 not http at all\r\n\r\n")
                raw.settimeout(BOUND_S)
                answer = raw.recv(4096)
                assert not answer.startswith(b"HTTP/1.1 200"), answer
            assert fetch(url, "HEAD")[0] == 200
            try:
                fetch(url.replace("/metrics", "/other"))
                sys.exit("FAIL: /other was served")
            except urllib.error.HTTPError as error:
                assert error.code == 404, error.code
        finally:
            serve.terminate()
            serve.wait(timeout=BOUND_S)
    print("metrics test passed")


if __name__ == "__main__":
    main()
