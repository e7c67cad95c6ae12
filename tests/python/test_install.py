"""The package as a user with only the installed prefix meets it: cmake --install of the build
into a temporary prefix, the package found from there by the sys.path line of docs/python.md,
loading that prefix's libt7, and examples/python/echo_client.py against t7 serve and against
examples/python/echo_server.py."""

import os
import pathlib
import subprocess
import sys

import pytest

import t7

RUN_SECONDS = 120
EXAMPLE = pathlib.Path(os.environ["T7_SOURCE_DIR"]) / "examples/python/echo_client.py"
SERVER_EXAMPLE = pathlib.Path(os.environ["T7_SOURCE_DIR"]) / "examples/python/echo_server.py"


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    where = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", os.environ["T7_BUILD_DIR"], "--prefix", str(where)],
                   check=True, capture_output=True, timeout=RUN_SECONDS)
    assert (where / "lib/python3/dist-packages/t7/_constants.py").exists()
    assert not list(where.rglob("__pycache__"))
    return where


def python(prefix, *arguments):
    """Debian's python3 with nothing of the build tree: no T7_LIBRARY, no PYTHONPATH."""
    environment = {k: v for k, v in os.environ.items() if k not in ("T7_LIBRARY", "PYTHONPATH")}
    environment["PYTHONPATH"] = str(prefix / "lib/python3/dist-packages")
    return subprocess.run([sys.executable, *arguments], env=environment, capture_output=True,
                          text=True, timeout=RUN_SECONDS)


def test_the_sys_path_line_finds_the_package_and_its_library(prefix):
    line = f'import sys; sys.path.insert(0, "{prefix}/lib/python3/dist-packages")'
    shown = subprocess.run(
        [sys.executable, "-c", line + "; import t7; print(t7.__file__);"
         " print(open('/proc/self/maps').read())"],
        env={"PATH": os.environ["PATH"]}, capture_output=True, text=True, timeout=RUN_SECONDS)
    assert shown.returncode == 0, shown.stderr
    package, maps = shown.stdout.split("\n", 1)
    assert package.startswith(str(prefix))
    loaded = {line.split()[-1] for line in maps.splitlines() if "libt7.so" in line}
    assert loaded == {str(prefix / f"lib/libt7.so.{t7.__version__}")}


def test_version(prefix):
    shown = python(prefix, "-m", "t7", "--version")
    assert (shown.returncode, shown.stdout) == (0, f"t7 {t7.__version__} (libt7 "
                                                   f"{t7.library_version()})\n"), shown.stderr


def test_no_library_is_one_line_that_says_what_to_do(prefix, tmp_path):
    shown = subprocess.run(
        [sys.executable, "-m", "t7", "--version"],
        env={"PATH": os.environ["PATH"], "T7_LIBRARY": str(tmp_path / "libt7.so.none"),
             "PYTHONPATH": str(prefix / "lib/python3/dist-packages")},
        capture_output=True, text=True, timeout=RUN_SECONDS)
    assert shown.returncode == 1
    assert len(shown.stderr.splitlines()) == 1 and "set T7_LIBRARY" in shown.stderr


def test_the_echo_client_example(prefix, echo, server_factory):
    done = python(prefix, str(EXAMPLE), echo.address)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    assert "1000 blocks came back once and in order" in done.stdout
    # Nobody listening: exit 1 with one line.
    gone = server_factory("--service", "echo")
    gone.stop()
    refused = python(prefix, str(EXAMPLE), gone.address)
    assert refused.returncode == 1 and len(refused.stderr.splitlines()) == 1, refused.stderr
    usage = python(prefix, str(EXAMPLE))
    assert usage.returncode == 2 and "usage" in usage.stderr


def test_the_echo_server_example_serves_the_echo_client(prefix):
    """Both ends from the prefix alone: the Python far end, and the Python client against it."""
    environment = {k: v for k, v in os.environ.items() if k not in ("T7_LIBRARY", "PYTHONPATH")}
    environment["PYTHONPATH"] = str(prefix / "lib/python3/dist-packages")
    server = subprocess.Popen([sys.executable, str(SERVER_EXAMPLE), "127.0.0.1", "0"],
                              env=environment, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        said = server.stderr.readline()
        assert "listening on 127.0.0.1:" in said, said
        port = said.rsplit(":", 1)[1].strip()
        done = python(prefix, str(EXAMPLE), f"tcp:127.0.0.1:{port}")
        assert (done.returncode, done.stderr) == (0, ""), done.stderr
        assert "1000 blocks came back once and in order" in done.stdout
    finally:
        server.terminate()
        assert server.wait(RUN_SECONDS) == 0
