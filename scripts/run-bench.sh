#!/usr/bin/env bash
# Runs every benchmark program of the release build. Each prints its own short table; the full
# Google Benchmark results go to build/release/bench-results/<program>.json.
# Extra arguments go to every program (for example --benchmark_filter=receive); T7_BENCH_BUILD
# names another release build directory.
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
exit $status
