# make run   installs what is missing, builds, runs the daemon
# make test  installs what is missing, builds with sanitizers, runs every test
# make stress  installs what is missing, builds, runs the stress and fault scenarios
# make release-check  builds the whole tree (tests, benchmarks, stress) in
#            Release with warnings as errors, as CI does
# make lint  clang-tidy and clang-format over the files changed since main (LINT_ALL=1: all)
# make fuzz  builds the libFuzzer harnesses with clang and runs each one for
#            FUZZ_SECONDS (default 300)
.PHONY: all deps build run test release-check bench stress lint fuzz install package clean

PREFIX ?= /usr/local

BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-asan
BENCH_BUILD_DIR ?= build-bench
STRESS_BUILD_DIR ?= build-stress
RELEASE_BUILD_DIR ?= build-release
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 300
PACKAGE_BUILD_DIR ?= build-deb
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHUSHMERE_TESTS=OFF
	cmake --build $(BUILD_DIR)

run: build
	scripts/run-daemon.sh $(BUILD_DIR)/hushmere

test: deps
	cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHUSHMERE_SANITIZE=ON -DHUSHMERE_WERROR=ON
	cmake --build $(TEST_BUILD_DIR)
	ctest --test-dir $(TEST_BUILD_DIR) --output-on-failure -j $(JOBS)

# Optimised builds warn where Debug builds do not (g++'s -Wrestrict and
# -Wmaybe-uninitialized among them): CI builds everything this way too.
release-check: deps
	scripts/install-deps.sh --extra libsystemd-dev
	cmake -S . -B $(RELEASE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUSHMERE_WERROR=ON \
	  -DHUSHMERE_TESTS=ON -DHUSHMERE_BENCH=ON -DHUSHMERE_STRESS=ON
	cmake --build $(RELEASE_BUILD_DIR)

# make bench  installs what is missing (playerctl, sd-bus for the reference
#             floors, strace for the system-call count), builds Release, runs
#             every benchmark; BENCH_ROUNDS, BENCH_SCALE, BENCH_ONLY=firing,socket:
#             see bench/README.md
bench: deps
	scripts/install-deps.sh --extra playerctl libsystemd-dev strace
	cmake -S . -B $(BENCH_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHUSHMERE_TESTS=OFF -DHUSHMERE_BENCH=ON
	cmake --build $(BENCH_BUILD_DIR) --target run-bench

# setpriv and prlimit (util-linux) and useradd (passwd) run the daemon as a
# user of its own under task and descriptor limits.
stress:
	@scripts/install-deps.sh --extra util-linux passwd coreutils
	cmake -S . -B $(STRESS_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHUSHMERE_TESTS=OFF -DHUSHMERE_STRESS=ON
	cmake --build $(STRESS_BUILD_DIR) --target hushmere stress_hushmere
	stress/run.sh $(STRESS_BUILD_DIR)/stress/stress_hushmere

lint:
	JOBS=$(JOBS) scripts/lint.sh

fuzz:
	scripts/install-deps.sh --extra clang-14 libclang-rt-14-dev llvm-14
	cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DHUSHMERE_TESTS=OFF -DHUSHMERE_FUZZ=ON
	cmake --build $(FUZZ_BUILD_DIR) --target fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run.sh $(FUZZ_BUILD_DIR)

# DESTDIR=/some/stage is honoured for staging. The programs are installed
# stripped.
install: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHUSHMERE_TESTS=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD_DIR)
	cmake --install $(BUILD_DIR) --strip

# The Debian package, built with Debian's hardening flags in a directory of its
# own (the flags are read when it is first configured), then checked by
# lintian: any error fails the target.
package:
	@scripts/install-deps.sh --extra lintian
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	  CXXFLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  LDFLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  cmake -S . -B $(PACKAGE_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHUSHMERE_TESTS=OFF \
	    -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(PACKAGE_BUILD_DIR)
	cd $(PACKAGE_BUILD_DIR) && cpack -G DEB
	lintian --fail-on error $(PACKAGE_BUILD_DIR)/hushmere_*.deb

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(RELEASE_BUILD_DIR) $(BENCH_BUILD_DIR) $(STRESS_BUILD_DIR) $(FUZZ_BUILD_DIR) $(PACKAGE_BUILD_DIR) build-lint
