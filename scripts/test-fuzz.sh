#!/usr/bin/env bash
# Part of `make test`: builds the fuzz preset and runs each fuzz target for 20 s.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
bash scripts/run-fuzz.sh 20
