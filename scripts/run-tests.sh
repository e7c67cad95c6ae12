#!/usr/bin/env bash
# Runs every test suite: unit and tool tests under the default and the sanitize build, then
# the suites that need their own builds (fuzzing, the Windows module) where they exist.
set -uo pipefail
cd "$(dirname "$0")/.."
failed=()

run() {
  local name=$1; shift
  echo "== $name"
  if "$@"; then echo "== $name: ok"; else echo "== $name: FAILED"; failed+=("$name"); fi
}

run "tests (default build)" ctest --preset default -j "$(nproc)"
run "tests (sanitize build)" ctest --preset sanitize -j "$(nproc)"
for extra in scripts/test-*.sh; do
  [ -e "$extra" ] || continue
  run "$(basename "$extra" .sh)" bash "$extra"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all test suites passed"
