#!/usr/bin/env bash
# The dependency rules stop a configuration that breaks them: a small project of two folders,
# "low" and "high", with the rule that low reaches nothing of high, configured once clean and
# once for each way of breaking it (an include in a source, an include two headers deep, a link
# through a library between). Usage: dependency_rules_test.sh RULES_FILE
set -euo pipefail
rules=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# project CASE: a project whose low target breaks the rule as CASE says.
project() {
  local dir=$work/$1
  mkdir -p "$dir/src/low" "$dir/src/high"
  echo 'int High() { return 1; }' >"$dir/src/high/high.cpp"
  echo '#pragma once' >"$dir/src/high/high.h"
  echo '#pragma once' >"$dir/src/low/inner.h"
  echo '#pragma once' >"$dir/src/low/low.h"
  echo '#include "low/low.h"' >"$dir/src/low/low.cpp"
  echo 'int Low() { return 0; }' >>"$dir/src/low/low.cpp"
  local links=""
  case $1 in
    clean) ;;
    source) echo '#include "high/high.h"' >>"$dir/src/low/low.cpp" ;;
    deep)
      echo '#include "low/inner.h"' >>"$dir/src/low/low.h"
      echo '#include "high/high.h"' >>"$dir/src/low/inner.h"
      ;;
    link) links="target_link_libraries(between INTERFACE high)
target_link_libraries(low PRIVATE between)" ;;
  esac
  cat >"$dir/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(rules LANGUAGES CXX)
add_library(high STATIC src/high/high.cpp)
add_library(between INTERFACE)
add_library(low STATIC src/low/low.cpp)
target_include_directories(low PRIVATE src)
$links
include($rules)
t7_keep_apart(low FROM high INCLUDES high)
CMAKE
  echo "$dir"
}

# expect CASE STATUS TEXT: configuring CASE exits with STATUS (0 or not) and says TEXT.
expect() {
  local dir out status=0
  dir=$(project "$1")
  out=$(cmake -S "$dir" -B "$dir/build" 2>&1) || status=$?
  if { [ "$2" = ok ] && [ $status -ne 0 ]; } || { [ "$2" = refused ] && [ $status -eq 0 ]; } ||
    ! grep -qF -- "$3" <<<"$out"; then
    echo "FAIL $1: expected $2 and \"$3\", got status $status:"
    echo "$out" | tail -5
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

expect clean ok "Configuring done"
expect source refused "low/low.cpp includes #include \"high/high.h\""
expect deep refused "low/inner.h includes #include \"high/high.h\""
expect link refused "low must not depend on high"
exit $((failures != 0))
