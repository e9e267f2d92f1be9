# Entry points: `make run` and `make test` do all the set-up on a fresh
# Debian 12 machine (packages, configure, build).
JOBS      ?= $(shell nproc)
# Tests at once under the thread sanitizer: its threads run many times
# slower, and at one test per core the machine is so oversubscribed that
# the tests' short client and reader time-outs pass by starvation alone.
TSAN_TEST_JOBS ?= $(shell n=$$(nproc); echo $$(( n > 1 ? n / 2 : 1 )))
BUILD     ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 30
# ON makes every compiler warning an error (CI sets it).
WERROR    ?= OFF
# `make install` puts the programs, stripped, into $(PREFIX)/bin and the
# bundled data into $(PREFIX)/share/quarro, where they look for it.
PREFIX    ?= /usr/local

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARRO_WERROR=$(WERROR)

.PHONY: all deps configure build run test install bench bench-build asan tsan fuzz format check-format clean

all: build

deps:
	bash scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	bash scripts/run-example.sh $(BUILD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

bench-build: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARRO_WERROR=$(WERROR) \
	  -DQUARRO_BUILD_TESTS=OFF -DQUARRO_BUILD_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)

bench: bench-build
	bash scripts/run-benchmarks.sh $(BENCH_BUILD)

asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARRO_SANITIZE=ON -DQUARRO_WERROR=$(WERROR)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARRO_TSAN=ON -DQUARRO_WERROR=$(WERROR)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan-suppressions.txt" \
	  ctest --output-on-failure -j $(TSAN_TEST_JOBS) $(TSAN_CTEST_ARGS)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUARRO_WERROR=$(WERROR) -DQUARRO_BUILD_TESTS=OFF -DQUARRO_BUILD_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	bash scripts/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

format: deps
	git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i

check-format: deps
	bash scripts/check-format.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
