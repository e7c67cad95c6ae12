#!/usr/bin/env bash
# Runs each libFuzzer target of the fuzz build (build/fuzz) for SECONDS (default 60), seeded from
# the scenario scripts in tests/scenarios and, for the decoder, a capture of `t7 demo`. Inputs
# that find a fault are kept under build/fuzz/findings/; make each one a scenario or a unit test
# before it is fixed.
#   scripts/run-fuzz.sh [SECONDS]
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${T7_FUZZ_BUILD:-build/fuzz}
bin=$build/bin
# Longest input: a scenario script, or the received bytes of one.
max_len_script=65536
max_len_comm=8192
# The decoder's cost grows with the records of an input: short inputs keep it exploring.
max_len_decode=4096
max_len_record=8192
max_len_proxy_header=2048
per_input_timeout=10
# Time allowed on top of the fuzzing time for loading the corpus and shutting down.
grace=120

for tool in t7_fuzz_comm t7_fuzz_script t7_fuzz_record t7_fuzz_proxy_header t7_fuzz_seeds \
  t7_fuzz_decode; do
  if [ ! -x "$bin/$tool" ]; then
    echo "run-fuzz: $bin/$tool is missing; build it with 'cmake --preset fuzz && cmake --build --preset fuzz'" >&2
    exit 2
  fi
done

seeds=$build/seeds
rm -rf "$seeds"
shopt -s nullglob
scenarios=(tests/scenarios/*.t7s)
if [ ${#scenarios[@]} -eq 0 ]; then
  echo "run-fuzz: no scenario scripts in tests/scenarios to seed from" >&2
  exit 2
fi
"$bin/t7_fuzz_seeds" "$seeds/script" "$seeds/comm" "$seeds/decode" "${scenarios[@]}" || exit 1
# The decoder's seeds besides the scenarios' streams: a capture and a diagnostic log of a short
# demo (made by the default build's t7), each behind the byte that picks its reader (0 capture,
# 1 log).
t7=${T7_PROGRAM:-build/bin/t7}
if [ ! -x "$t7" ]; then
  echo "run-fuzz: $t7 is missing; build it with 'make build'" >&2
  exit 2
fi
mkdir -p "$seeds/decode"
"$t7" demo --blocks 1 --no-game --ber 1e-4 --capture "$seeds/demo.pcapng" --log "$seeds/demo.log" \
  >/dev/null 2>&1 || { echo "run-fuzz: t7 demo for the decoder's seeds failed" >&2; exit 1; }
{ printf '\0'; cat "$seeds/demo.pcapng"; } >"$seeds/decode/capture"
{ printf '\1'; cat "$seeds/demo.log"; } >"$seeds/decode/log"
mkdir -p "$build/corpus/script" "$build/corpus/comm" "$build/corpus/decode" "$build/corpus/record" \
  "$seeds/record" "$build/corpus/proxy_header" "$seeds/proxy_header" "$build/findings"
# The PROXY header's seeds: a v1 and a v2 header of a client, each behind the byte that splits it.
printf '\0PROXY TCP4 203.0.113.7 192.0.2.1 40312 5190\r\n' >"$seeds/proxy_header/v1"
printf '\3\r\n\r\n\0\r\nQUIT\n\041\021\0\014\313\0\161\7\300\0\2\1\235\170\024\106' \
  >"$seeds/proxy_header/v2"

failed=()
run() {
  local name=$1 max_len=$2
  echo "== fuzz $name for ${seconds}s"
  if timeout $((seconds + grace)) "$bin/t7_fuzz_$name" -max_total_time="$seconds" \
      -max_len="$max_len" -timeout="$per_input_timeout" -print_final_stats=1 \
      $( [ -e "fuzz/$name.dict" ] && echo "-dict=fuzz/$name.dict") \
      -artifact_prefix="$build/findings/$name-" "$build/corpus/$name" "$seeds/$name" \
      >"$build/fuzz-$name.log" 2>&1; then
    tail -n 3 "$build/fuzz-$name.log"
    echo "== fuzz $name: clean"
  else
    tail -n 40 "$build/fuzz-$name.log"
    echo "== fuzz $name: FAILED (input kept in $build/findings/, log in $build/fuzz-$name.log)"
    failed+=("$name")
  fi
}

run comm "$max_len_comm"
run script "$max_len_script"
run decode "$max_len_decode"
run record "$max_len_record"
run proxy_header "$max_len_proxy_header"

if [ ${#failed[@]} -ne 0 ]; then
  echo "run-fuzz: failed: ${failed[*]}"
  exit 1
fi
echo "run-fuzz: every target ran clean"
