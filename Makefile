# Top-level commands. `make test` sets up a fresh Debian 12 machine, builds and runs every test.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60

.PHONY: all deps build sanitize test test-default test-sanitize fuzz bench windows demo install clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

sanitize: deps
	@cmake --preset sanitize >/dev/null
	@cmake --build --preset sanitize -j $(JOBS)

test: build sanitize
	@bash scripts/run-tests.sh

fuzz: build
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@bash scripts/run-fuzz.sh $(FUZZ_SECONDS)

bench: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@bash scripts/run-bench.sh

windows: deps
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)

# The demo needs the program only: its own build, without the tests' and Windows' packages.
demo:
	@bash scripts/install-deps.sh demo
	@cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DT7_TESTS=OFF >/dev/null
	@cmake --build build/demo -j $(JOBS) --target t7
	@build/demo/bin/t7 demo

# The library, its headers and packages, and the t7 program, under PREFIX (the optimised build).
install: deps
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@cmake --install build/release --prefix $(PREFIX)

clean:
	rm -rf build
