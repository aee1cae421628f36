MAKEFLAGS += --no-print-directory
# Front door of the build. Trees:
#   build/native   Linux, g++          build/windows  mingw-w64 cross build, tests under Wine
#   build/asan     ASan+UBSan native   build/tsan     TSan native
#   build/fuzz     clang, libFuzzer targets with ASan+UBSan
JOBS    ?= $(shell nproc)
CTEST   := ctest --output-on-failure --timeout 900
WINESERVER := /usr/lib/wine/wineserver
# Seconds each fuzz target runs: FUZZ_SECONDS for `make fuzz`, a short
# smoke run in `make test`.
FUZZ_SECONDS ?= 300
FUZZ_SMOKE_SECONDS ?= 20

.PHONY: all setup build check test test-native test-windows test-asan test-tsan run dist clean \
        native windows asan tsan fuzz fuzz-build test-fuzz bench-idle bench-net

all: build

setup:
	@scripts/setup.sh

build/native/Makefile:
	cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Configuring the Windows tree cross-builds OpenSSL once (scripts/openssl-mingw.sh).
build/windows/Makefile:
	JOBS=$(JOBS) cmake -S . -B build/windows -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
build/asan/Makefile:
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DHOROLIN_SANITIZE="address;undefined" >/dev/null
build/tsan/Makefile:
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DHOROLIN_SANITIZE=thread >/dev/null
build/fuzz/Makefile:
	cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOROLIN_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null

native: build/native/Makefile
	cmake --build build/native -j $(JOBS)
windows: build/windows/Makefile
	cmake --build build/windows -j $(JOBS)
asan: build/asan/Makefile
	cmake --build build/asan -j $(JOBS)
tsan: build/tsan/Makefile
	cmake --build build/tsan -j $(JOBS)
fuzz-build: build/fuzz/Makefile
	cmake --build build/fuzz -j $(JOBS) --target horolin_fuzzers

build: setup
	$(MAKE) native windows

check: native
	cd build/native && $(CTEST) -j $(JOBS)

test-native: setup native
	cd build/native && $(CTEST) -j $(JOBS)

test-windows: setup windows
	cd build/windows && $(CTEST) -j $(JOBS); rc=$$?; \
	  WINEPREFIX=$(CURDIR)/build/windows/wineprefix $(WINESERVER) -k 2>/dev/null; exit $$rc

test-asan: setup asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST) -j $(JOBS)

test-tsan: setup tsan
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" scripts_dir=$(CURDIR)/scripts \
	  $(CURDIR)/scripts/no-aslr $(CTEST) -j $(JOBS)

test-fuzz: setup fuzz-build
	@scripts/fuzz.sh build/fuzz $(FUZZ_SMOKE_SECONDS) $(JOBS)

fuzz: setup fuzz-build
	@scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS) $(JOBS)

test: setup
	$(MAKE) test-native test-windows test-asan test-tsan test-fuzz

# Not part of test: ten minutes beside chronyd -x (BENCH_SECONDS to change).
BENCH_SECONDS ?= 600
bench-idle: setup native
	@tests/bench/idle.sh $(BENCH_SECONDS)
# Not part of test either: the native daemon over a real link (network
# namespaces, tap + vde_switch + wirefilter, chronyd -x) beside horolin-sim.
bench-net: setup native
	@tests/bench/net.sh $(BENCH_SECONDS)

run: setup windows
	@scripts/demo.sh

dist: setup windows
	@scripts/dist.sh

clean:
	rm -rf build dist
