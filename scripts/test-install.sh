#!/usr/bin/env bash
# The installed library as its users meet it: `cmake --install` of the default build into a
# temporary prefix; examples/echo_client.c built against that prefix only, once with
# find_package and once with pkg-config, and run against `t7 serve --service echo` on
# 127.0.0.1; a C++ user of the static library; and the shared library's exported symbols.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=build
T7=$BUILD/bin/t7
WORK=$(mktemp -d)
PREFIX=$WORK/prefix
SERVE_PID=
cleanup() {
  [ -n "$SERVE_PID" ] && kill "$SERVE_PID" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$WORK"/*.log; do [ -e "$f" ] && { echo "--- $f"; tail -n 30 "$f"; }; done
  exit 1
}

cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" 2>&1 || fail "cmake --install"
VERSION=$(sed -n 's/^#define T7_VERSION "\(.*\)"$/\1/p' "$PREFIX/include/t7/version.h")
MAJOR=${VERSION%%.*}
for f in include/t7/t7.h include/t7/link.hpp include/t7/version.h "lib/libt7.so.$VERSION" \
  lib/libt7.a lib/cmake/t7/t7Config.cmake lib/cmake/t7/t7ConfigVersion.cmake \
  lib/pkgconfig/t7.pc bin/t7 share/doc/t7/LICENSE; do
  [ -e "$PREFIX/$f" ] || fail "$f not installed"
done
readelf -d "$PREFIX/lib/libt7.so.$VERSION" | grep -q "SONAME.*\[libt7\.so\.$MAJOR\]" ||
  fail "libt7.so.$VERSION has no SONAME libt7.so.$MAJOR"

# Only the API's names are exported.
nm -D --defined-only "$PREFIX/lib/libt7.so" | awk '{print $3}' >"$WORK/symbols"
grep -q '^t7_link_new$' "$WORK/symbols" || fail "t7_link_new not exported"
if grep -v '^t7_' "$WORK/symbols" >"$WORK/stray"; then
  fail "symbols beyond the API exported: $(head -5 "$WORK/stray" | tr '\n' ' ')"
fi

# Nothing but the prefix to find the package in.
cmake -S examples -B "$WORK/with-cmake" -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$WORK/cmake.log" 2>&1 &&
  cmake --build "$WORK/with-cmake" >>"$WORK/cmake.log" 2>&1 || fail "example with find_package"
cmake -S tests/api/install -B "$WORK/static" -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$WORK/static.log" 2>&1 &&
  cmake --build "$WORK/static" >>"$WORK/static.log" 2>&1 || fail "C++ user of t7::static"
[ "$("$WORK/static/link_static")" = "$VERSION" ] || fail "the static C++ user did not run"
ldd "$WORK/static/link_static" | grep -q libt7 && fail "link_static depends on libt7.so"

export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig PKG_CONFIG_PATH=
[ "$(pkg-config --modversion t7)" = "$VERSION" ] || fail "pkg-config t7 gives no version $VERSION"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$WORK/echo_pkg" examples/echo_client.c \
  $(pkg-config --cflags --libs t7) -Wl,-rpath,"$(pkg-config --variable=libdir t7)" \
  >"$WORK/pkg.log" 2>&1 || fail "example with pkg-config"
for bin in "$WORK/with-cmake/echo_client" "$WORK/echo_pkg"; do
  ldd "$bin" | grep -q "libt7.so.$MAJOR => $PREFIX/lib/" || fail "$bin does not use the prefix"
done

timeout 60 "$T7" serve --listen 127.0.0.1:0 --service echo 2>"$WORK/serve.log" &
SERVE_PID=$!
PORT=
for _ in $(seq 100); do
  PORT=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/serve.log")
  [ -n "$PORT" ] && break
  sleep 0.05
done
[ -n "$PORT" ] || fail "t7 serve did not listen"

printf 'hello there\na second line\n\nthe last one, without its newline' >"$WORK/in"
printf '0001 hello there\n0001 a second line\n0001 \n0001 the last one, without its newline\n' \
  >"$WORK/expected"
for bin in "$WORK/with-cmake/echo_client" "$WORK/echo_pkg"; do
  timeout 20 "$bin" 127.0.0.1 "$PORT" <"$WORK/in" >"$WORK/out" 2>"$WORK/client.log" ||
    fail "$bin exited $?"
  diff -u "$WORK/expected" "$WORK/out" || fail "$bin: the echoes differ"
done
echo "ok"
