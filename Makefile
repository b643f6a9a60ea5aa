# Front door of the project. Build trees live under build/ (one per flavour).
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_COMMON := -G Ninja -DCMAKE_CXX_COMPILER=g++

.PHONY: deps build test test-asan test-tsan fuzz bench run clean clickhouse-start clickhouse-stop

deps:
	@scripts/install-deps

build/release/build.ninja:
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

# Every test of the release build, against the project's local ClickHouse.
test: build
	scripts/run-tests build/release

build/asan/build.ninja:
	cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DQUORVANE_SANITIZE=address,undefined

test-asan: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)
	scripts/run-tests build/asan

build/tsan/build.ninja:
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVANE_SANITIZE=thread

# ThreadSanitizer over the tests that exercise concurrency (label "concurrent").
test-tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)
	scripts/run-tests build/tsan -L concurrent

build/fuzz/build.ninja:
	cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUORVANE_TESTS=OFF -DQUORVANE_FUZZ=ON -DQUORVANE_SANITIZE=fuzzer-no-link,address,undefined

# Each fuzz target runs for FUZZ_SECONDS (default 60).
fuzz: deps build/fuzz/build.ninja
	scripts/run-fuzz build/fuzz $${FUZZ_SECONDS:-60}

build/bench/build.ninja:
	cmake -S . -B build/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DQUORVANE_TESTS=OFF -DQUORVANE_BENCH=ON

bench: deps build/bench/build.ninja
	cmake --build build/bench -j $(JOBS)
	scripts/run-bench build/bench

# The local ClickHouse (behind the development front) and the service in the foreground.
run: build
	scripts/run-service build/release

clean:
	rm -rf build
