#!/usr/bin/env bash
# Runs every benchmark program of the release build. Each prints its own short table; the full
# Google Benchmark results go to build/release/bench-results/<program>.json.
# Extra arguments go to every program (for example --benchmark_filter=receive); T7_BENCH_BUILD
# names another release build directory. Without extra arguments the scale row follows:
# bench/scale.py runs `t7 load` against `t7 serve` on 127.0.0.1 (about a minute); then the
# yardstick row: bench/yardstick.py measures `t7 serve` against a raw echo server under the same
# load, as ratios (about 30 s; T7_BENCH_SIZE=long makes it 10 s of sending a run, three times,
# about 3 minutes). Last the python rows: bench/python_client.py, the asyncio client of the
# Python package against `t7 serve --service echo`, and bench/python_peer.py, `t7 load` against
# the package's far end (examples/python/echo_server.py) (a few seconds each).
set -uo pipefail
cd "$(dirname "$0")/.."
build=${T7_BENCH_BUILD:-build/release}
bin=$build/bin
out=$build/bench-results
mkdir -p "$out"
shopt -s nullglob
programs=("$bin"/t7_bench_*)
if [ ${#programs[@]} -eq 0 ]; then
  echo "run-bench: no benchmark programs in $bin; build them with 'make bench'" >&2
  exit 1
fi
status=0
for program in "${programs[@]}"; do
  name=$(basename "$program")
  echo "== $name"
  if ! "$program" --benchmark_out="$out/$name.json" --benchmark_out_format=json "$@"; then
    echo "run-bench: $name failed; rerun it alone: $program" >&2
    status=1
  fi
done
if [ $# -eq 0 ]; then
  echo "== scale"
  if ! python3 bench/scale.py "$bin/t7" "$out"; then
    echo "run-bench: the scale row failed; rerun it alone: python3 bench/scale.py $bin/t7" >&2
    status=1
  fi
  echo "== yardstick"
  yardstick_size=()
  if [ "${T7_BENCH_SIZE:-}" = long ]; then yardstick_size=(--seconds 10 --repeat 3); fi
  if ! python3 bench/yardstick.py "$bin/t7" "$bin/t7_raw_echo_server" "$bin/t7_raw_echo_client" \
      "$out" "${yardstick_size[@]}"; then
    echo "run-bench: the yardstick row failed; rerun it alone: python3 bench/yardstick.py $bin/t7 $bin/t7_raw_echo_server $bin/t7_raw_echo_client" >&2
    status=1
  fi
  echo "== python"
  if ! /usr/bin/python3 bench/python_client.py "$bin/t7" "$build/python" \
      "$build/src/api/libt7.so.4" "$out"; then
    echo "run-bench: the python row failed; rerun it alone: /usr/bin/python3 bench/python_client.py $bin/t7 $build/python $build/src/api/libt7.so.4" >&2
    status=1
  fi
  echo "== python far end"
  if ! /usr/bin/python3 bench/python_peer.py "$bin/t7" "$build/python" \
      "$build/src/api/libt7.so.4" "$out"; then
    echo "run-bench: the python far end's row failed; rerun it alone: /usr/bin/python3 bench/python_peer.py $bin/t7 $build/python $build/src/api/libt7.so.4" >&2
    status=1
  fi
fi
exit $status
