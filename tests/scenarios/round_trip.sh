#!/bin/sh
# What `t7 script trace` prints for a scenario file is itself a script whose expectations hold:
# fed back to `t7 script run`, it passes.
#   round_trip.sh T7 FILE TRACED
set -eu
t7=$1
file=$2
traced=$3
mkdir -p "$(dirname "$traced")"
"$t7" script trace "$file" >"$traced"
"$t7" script run "$traced"
