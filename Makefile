# Front door: `make run ARGS="..."` and `make test` set up, build and run on a fresh Debian 12 machine.
BUILD       ?= build
ASAN_BUILD  ?= build-asan
TSAN_BUILD  ?= build-tsan
FUZZ_BUILD  ?= build-fuzz
JOBS        ?= $(shell nproc)
ARGS        ?=
IDNA_DIR    := tests/tools/idna

MAKEFLAGS += --no-print-directory

.PHONY: setup setup-run build build-zelk run test test-unit test-asan test-tsan test-agent test-fuzz fuzz fuzz-build clean

# `make run` installs and builds only what zelk itself needs; everything else
# (the tests' toolchains) comes with the targets that need it.
setup-run:
	@bash scripts/setup.sh run

setup:
	@bash scripts/setup.sh test

# The build type and its flags are CMakeLists.txt's. A new build folder made
# for zelk alone leaves the tests out (their packages may be missing); one
# that `make build` set up keeps them.
build-zelk: setup-run
	@cmake -S . -B $(BUILD) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DBUILD_TESTING=OFF) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target zelk

build: setup
	@cmake -S . -B $(BUILD) -DBUILD_TESTING=ON >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build-zelk
	@./$(BUILD)/zelk $(ARGS)

# Everything: the normal build's unit and end-to-end tests, the unit tests
# under ASan+UBSan, the concurrency tests under TSan, a short run of every
# fuzz harness, and the agent servers against real JSON-RPC and MCP clients.
test: build $(IDNA_DIR)/node_modules/.package-lock.json
	$(MAKE) --no-print-directory test-asan test-tsan test-fuzz
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-agent

test-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZELK_SANITIZE=address >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L unit

# Only the tests of concurrent code (named *Concurrency*) run under TSan.
test-tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZELK_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target zelk_unit_tests
	TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L unit -R Concurrency

# The libFuzzer harnesses of tests/fuzz, built by clang with ASan+UBSan.
# `make fuzz` runs each for FUZZ_SECONDS (FUZZERS="url jq_guard" picks some,
# FUZZ_ARGS adds libFuzzer flags); `make test` runs each for FUZZ_SMOKE_SECONDS.
FUZZ_CXX           ?= clang++-16
FUZZ_SECONDS       ?= 180
FUZZ_SMOKE_SECONDS ?= 20
FUZZ_PARALLEL      ?= 4
FUZZERS            ?=

fuzz-build: setup
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZELK_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	@bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(FUZZERS)

test-fuzz: fuzz-build
	@bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS) $(FUZZ_PARALLEL) $(FUZZERS)

# `zelk rpc` and `zelk mcp` driven by npm clients (pinned by package-lock.json;
# installed again only when the lock file changes).
AGENT_DIR := tests/agent

$(AGENT_DIR)/node_modules/.package-lock.json: $(AGENT_DIR)/package.json $(AGENT_DIR)/package-lock.json
	cd $(AGENT_DIR) && npm ci --no-audit --no-fund --loglevel=error
	@touch $@

# The URL Standard's reference implementation (pinned npm packages), for the
# tests that check the generated host-mapping data and reference hosts.
$(IDNA_DIR)/node_modules/.package-lock.json: $(IDNA_DIR)/package.json $(IDNA_DIR)/package-lock.json
	cd $(IDNA_DIR) && npm ci --no-audit --no-fund --loglevel=error
	@touch $@

test-agent: build $(AGENT_DIR)/node_modules/.package-lock.json
	cd $(AGENT_DIR) && ZELK_BIN=$(abspath $(BUILD))/zelk node --test *.test.js

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
