#!/usr/bin/env bash
# The installed library as its users meet it: `cmake --install` of the default build into a
# temporary prefix; examples/echo_client.c built against that prefix only, once with
# find_package and once with pkg-config, and run against `t7 serve --service echo` on
# 127.0.0.1; examples/echo_peer.c, the library's far end, serving that client one link; a C++
# user of the static library, a C-only CMake project on it and a plain `cc` of
# it; the headers in every C and C++ standard; and what both libraries export and need.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=build
T7=$BUILD/bin/t7
WORK=$(mktemp -d)
PREFIX=$WORK/prefix
SERVE_PID=
PEER_PID=
cleanup() {
  [ -n "$SERVE_PID" ] && kill "$SERVE_PID" 2>/dev/null
  [ -n "$PEER_PID" ] && kill "$PEER_PID" 2>/dev/null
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
for f in include/t7/t7.h include/t7/peer.h include/t7/link.hpp include/t7/version.h \
  "lib/libt7.so.$VERSION" \
  lib/libt7.a lib/cmake/t7/t7Config.cmake lib/cmake/t7/t7ConfigVersion.cmake \
  lib/pkgconfig/t7.pc bin/t7 share/doc/t7/LICENSE; do
  [ -e "$PREFIX/$f" ] || fail "$f not installed"
done
readelf -d "$PREFIX/lib/libt7.so.$VERSION" | grep -q "SONAME.*\[libt7\.so\.$MAJOR\]" ||
  fail "libt7.so.$VERSION has no SONAME libt7.so.$MAJOR"

# Only the API's names are exported (the absolute symbol is the version node itself).
nm -D --defined-only "$PREFIX/lib/libt7.so" |
  awk '$2 != "A" {sub(/@.*/, "", $3); print $3}' >"$WORK/symbols"
grep -q '^t7_link_new$' "$WORK/symbols" || fail "t7_link_new not exported"
if grep -v '^t7_' "$WORK/symbols" >"$WORK/stray"; then
  fail "symbols beyond the API exported: $(head -5 "$WORK/stray" | tr '\n' ' ')"
fi
# Each of them under the version node of the major version, or of the minor one that added it
# (the far end came in 4.1).
readelf --dyn-syms -W "$PREFIX/lib/libt7.so.$VERSION" |
  awk '$7 != "UND" && $8 ~ /^t7_/ {print $8}' >"$WORK/versioned"
grep -q "^t7_link_new@@T7_$MAJOR$" "$WORK/versioned" || fail "t7_link_new has no version T7_$MAJOR"
grep -q "^t7_peer_new@@T7_$MAJOR\.1$" "$WORK/versioned" ||
  fail "t7_peer_new has no version T7_$MAJOR.1"
if grep -Ev "@@T7_$MAJOR(\.[0-9]+)?$" "$WORK/versioned" >"$WORK/stray"; then
  fail "API symbols outside the nodes T7_$MAJOR(.MINOR): $(head -5 "$WORK/stray" | tr '\n' ' ')"
fi
# The C library is all the shared library needs: no C++ runtime, no libgcc_s.
NEEDED=$(readelf -d "$PREFIX/lib/libt7.so.$VERSION" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' |
  tr '\n' ' ')
[ "$NEEDED" = "libc.so.6 " ] || fail "libt7.so needs $NEEDED(libc.so.6 alone is wanted)"
# The archive's global names are the API's.
nm -g --defined-only "$PREFIX/lib/libt7.a" | awk 'NF == 3 {print $3}' >"$WORK/archived"
grep -q '^t7_link_new$' "$WORK/archived" || fail "libt7.a has no t7_link_new"
if grep -v '^t7_' "$WORK/archived" >"$WORK/stray"; then
  fail "libt7.a has global symbols beyond the API: $(head -5 "$WORK/stray" | tr '\n' ' ')"
fi

# The headers in each standard, every warning an error.
for std in c89 c99 c11 c17; do
  cc -std=$std -Wall -Wextra -pedantic -Werror -I"$PREFIX/include" -c tests/api/install-c/headers.c \
    -o "$WORK/headers.o" >"$WORK/headers.log" 2>&1 || fail "t7.h as $std"
done
for std in c++11 c++14 c++17 c++20; do
  c++ -std=$std -Wall -Wextra -pedantic -Werror -I"$PREFIX/include" \
    -c tests/api/install-c/headers.cpp -o "$WORK/headers.o" >"$WORK/headers.log" 2>&1 ||
    fail "t7.h and link.hpp as $std"
done

# Nothing but the prefix to find the package in.
cmake -S examples -B "$WORK/with-cmake" -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$WORK/cmake.log" 2>&1 &&
  cmake --build "$WORK/with-cmake" >>"$WORK/cmake.log" 2>&1 || fail "example with find_package"
cmake -S tests/api/install -B "$WORK/static" -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$WORK/static.log" 2>&1 &&
  cmake --build "$WORK/static" >>"$WORK/static.log" 2>&1 || fail "C++ user of t7::static"
[ "$("$WORK/static/link_static")" = "$VERSION" ] || fail "the static C++ user did not run"
ldd "$WORK/static/link_static" | grep -q libt7 && fail "link_static depends on libt7.so"
# C alone, with CMake and with a plain cc: the archive brings no C++ runtime.
cmake -S tests/api/install-c -B "$WORK/static-c" -DCMAKE_PREFIX_PATH="$PREFIX" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$WORK/static-c.log" 2>&1 &&
  cmake --build "$WORK/static-c" >>"$WORK/static-c.log" 2>&1 || fail "C-only project on t7::static"
[ "$("$WORK/static-c/link_static_c")" = "$VERSION" ] || fail "the C-only CMake user did not run"
for other in $((MAJOR - 1)) $((MAJOR + 1)); do
  cmake -S tests/api/install-c -B "$WORK/major-$other" -DT7_WANTED_MAJOR=$other \
    -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF >"$WORK/major.log" 2>&1 &&
    fail "find_package(t7 $other) took version $VERSION"
done
cc -std=c99 -Wall -Wextra -Werror -I"$PREFIX/include" -o "$WORK/plain_c" \
  tests/api/install-c/link_static.c "$PREFIX/lib/libt7.a" >"$WORK/plain-c.log" 2>&1 ||
  fail "cc of a C program with libt7.a alone"
[ "$("$WORK/plain_c")" = "$VERSION" ] || fail "the plain cc user did not run"

export PKG_CONFIG_LIBDIR=$PREFIX/lib/pkgconfig PKG_CONFIG_PATH=
[ "$(pkg-config --modversion t7)" = "$VERSION" ] || fail "pkg-config t7 gives no version $VERSION"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$WORK/echo_pkg" examples/echo_client.c \
  $(pkg-config --cflags --libs t7) -Wl,-rpath,"$(pkg-config --variable=libdir t7)" \
  >"$WORK/pkg.log" 2>&1 || fail "example with pkg-config"
for bin in "$WORK/with-cmake/echo_client" "$WORK/echo_pkg"; do
  ldd "$bin" | grep -q "libt7.so.$MAJOR => $PREFIX/lib/" || fail "$bin does not use the prefix"
done

# listening_port LOG: the port a server says in LOG it listens on, waiting up to 5 s for it.
listening_port() {
  local port=
  for _ in $(seq 100); do
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1")
    [ -n "$port" ] && break
    sleep 0.05
  done
  echo "$port"
}

timeout 60 "$T7" serve --listen 127.0.0.1:0 --service echo 2>"$WORK/serve.log" &
SERVE_PID=$!
PORT=$(listening_port "$WORK/serve.log")
[ -n "$PORT" ] || fail "t7 serve did not listen"

printf 'hello there\na second line\n\nthe last one, without its newline' >"$WORK/in"
printf '0001 hello there\n0001 a second line\n0001 \n0001 the last one, without its newline\n' \
  >"$WORK/expected"
for bin in "$WORK/with-cmake/echo_client" "$WORK/echo_pkg"; do
  timeout 20 "$bin" 127.0.0.1 "$PORT" <"$WORK/in" >"$WORK/out" 2>"$WORK/client.log" ||
    fail "$bin exited $?"
  diff -u "$WORK/expected" "$WORK/out" || fail "$bin: the echoes differ"
done

# The far end of the library: examples/echo_peer, built against the prefix, serves the example
# client one link, and exits 0 once the client hangs up.
[ -x "$WORK/with-cmake/echo_peer" ] || fail "examples/echo_peer was not built"
timeout 30 "$WORK/with-cmake/echo_peer" 127.0.0.1 0 2>"$WORK/peer.log" &
PEER_PID=$!
PEER_PORT=$(listening_port "$WORK/peer.log")
[ -n "$PEER_PORT" ] || fail "echo_peer did not listen"
timeout 20 "$WORK/with-cmake/echo_client" 127.0.0.1 "$PEER_PORT" <"$WORK/in" >"$WORK/out" \
  2>"$WORK/client.log" || fail "echo_client against echo_peer exited $?"
diff -u "$WORK/expected" "$WORK/out" || fail "echo_peer: the echoes differ"
wait "$PEER_PID" || fail "echo_peer exited $?"
PEER_PID=
echo "ok"
