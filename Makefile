# Entry points: make test, make test-asan, make test-tsan, make bench, make bench-smoke, make fuzz, make run.
JOBS ?= $(shell nproc)
CMAKE_GEN = -G Ninja
# Every build keeps line tables only (full debug information doubles the compile time), and the
# address sanitizer's build optimises a little: its tests run several times faster than at -O0, and
# every report and backtrace still names its files and lines.
LINE_TABLES = -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
ASAN_FLAGS = -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"
# The fuzzers' libraries at -O1, as libFuzzer's own guide builds them: they build in less time and
# still run most of the inputs per second that -O2 gives.
FUZZ_FLAGS = -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
# The thread sanitizer's build at -O1 too: its stress tests take seconds at either level, and its
# reports need no more optimisation than that.
TSAN_FLAGS = $(FUZZ_FLAGS)

.PHONY: deps test test-asan test-tsan bench bench-smoke fuzz fuzz-build fuzz-run run clean

deps:
	@bash scripts/install-deps

build/build.ninja: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_BUILD_BENCH=OFF $(LINE_TABLES)

test: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_BUILD_BENCH=OFF $(LINE_TABLES)
	cmake --build build -j $(JOBS)
	cd build && ctest --output-on-failure -j $(JOBS)

# AddressSanitizer and UndefinedBehaviorSanitizer over every test, then the fuzzers briefly.
test-asan: deps
	cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DTARN_BUILD_BENCH=OFF \
	  -DTARN_SANITIZE=address,undefined $(ASAN_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)
	$(MAKE) fuzz-run

# The multi-threaded stress tests under ThreadSanitizer. The sanitizer makes the audio threads many
# times slower; where the tests may raise them to real-time priority (root), they would then keep
# the machine's cores to themselves and starve every other thread of the test. So under the
# sanitizer the audio threads run at normal priority: the priority request is refused, as it is for
# any user without the right to it.
NO_REALTIME = $(shell [ "$$(id -u)" = 0 ] && setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice true 2>/dev/null \
  && echo setpriv --inh-caps=-sys_nice --bounding-set=-sys_nice)
test-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_BUILD_BENCH=OFF \
	  -DTARN_SANITIZE=thread -DTARN_TEST_FILTER=_mt_test -DTARN_BUILD_DESKTOP=OFF $(TSAN_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 $(NO_REALTIME) ctest --output-on-failure -j $(JOBS) -L mt

bench: deps
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DTARN_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

# Every benchmark program built in the test tree (only the programs are new to it) and run once,
# briefly, as CTest's bench_smoke tests: a benchmark that no longer compiles, crashes or fails its own
# checks fails here. No figure is measured or asserted.
bench-smoke: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_BUILD_BENCH=ON $(LINE_TABLES)
	cmake --build build -j $(JOBS) --target bench_programs
	cd build && ctest --output-on-failure -j $(JOBS) -L bench_smoke

# Every fuzzer runs FUZZ_SECONDS on its seed corpus (the corpus grows with what it finds); `make
# test-asan` gives each only a few seconds.
FUZZ_SECONDS ?= 120

fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTARN_BUILD_BENCH=OFF -DTARN_BUILD_FUZZ=ON -DTARN_TEST_FILTER=NONE -DTARN_BUILD_DESKTOP=OFF $(FUZZ_FLAGS)
	cmake --build build-fuzz -j $(JOBS)

fuzz: fuzz-build
	$(MAKE) fuzz-run FUZZ_RUN_SECONDS=$(FUZZ_SECONDS)

FUZZ_RUN_SECONDS ?= 5
fuzz-run: fuzz-build
	@if [ -d build-fuzz/fuzz ]; then for f in build-fuzz/fuzz/*_fuzz; do [ -f "$$f" ] && [ -x "$$f" ] || continue; \
	  echo "== $$f"; $$f -max_total_time=$(FUZZ_RUN_SECONDS) -seed=1 build-fuzz/fuzz/corpus-$$(basename $$f) || exit 1; done; fi

# Builds and starts TARN: with the TCU when one is plugged in (USB 2e5b:4c39), otherwise with the
# TCU model in a window of its own.
run: deps
	cmake -S . -B build $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_BUILD_BENCH=OFF $(LINE_TABLES)
	cmake --build build -j $(JOBS) --target tarn
	@tcu=; for d in /sys/bus/usb/devices/*; do \
	  if [ "$$(cat $$d/idVendor 2>/dev/null)" = 2e5b ] && [ "$$(cat $$d/idProduct 2>/dev/null)" = 4c39 ]; then tcu=1; fi; \
	done; \
	if [ -n "$$tcu" ]; then echo "TCU found: starting TARN"; exec build/src/desktop/tarn; \
	else echo "No TCU plugged in: starting TARN with the TCU model"; exec build/src/desktop/tarn --virtual-tcu; fi

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
