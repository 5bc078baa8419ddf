# Front door: `make run ARGS="..."` and `make test` set up, build and run on a fresh Debian 12 machine.
# The edit loop builds in build-dev: `make test-unit`, `make test-e2e` (FILTER=regex picks
# tests by name) and `make dev` (everything, no tests run).
BUILD       ?= build
DEV_BUILD   ?= build-dev
ASAN_BUILD  ?= build-asan
TSAN_BUILD  ?= build-tsan
FUZZ_BUILD  ?= build-fuzz
ONE_BUILD   ?= build-one
JOBS        ?= $(shell nproc)
ARGS        ?=
FILTER      ?=
IDNA_DIR    := tests/tools/idna

MAKEFLAGS += --no-print-directory

.PHONY: setup setup-run build build-zelk run test test-unit test-e2e dev dev-config test-one-batch test-asan test-tsan \
        test-agent test-fuzz fuzz fuzz-build clean

# The test builds fail on any warning; `make run`'s new build folder does not,
# so that another compiler's new warnings do not keep zelk from building.
WERROR := -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
CTEST   = ctest --output-on-failure -j $(JOBS) $(if $(FILTER),-R '$(FILTER)')

# `make run` installs and builds only what zelk itself needs; everything else
# (the tests' toolchains) comes with the targets that need it. Standard output
# is zelk's alone: setup and build messages go to standard error.
setup-run:
	@bash scripts/setup.sh run

setup:
	@bash scripts/setup.sh test

# The build type and its flags are CMakeLists.txt's. A new build folder made
# for zelk alone leaves the tests out (their packages may be missing); one
# that `make build` set up keeps them.
build-zelk: setup-run
	@cmake -S . -B $(BUILD) $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DBUILD_TESTING=OFF) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target zelk >&2

build: setup
	@cmake -S . -B $(BUILD) -DBUILD_TESTING=ON $(WERROR) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build-zelk
	@./$(BUILD)/zelk $(ARGS)

# The edit loop's own build folder: no unity batches and the heavy library
# headers precompiled, so an edited source recompiles alone.
dev-config: setup
	@cmake -S . -B $(DEV_BUILD) -DBUILD_TESTING=ON -DZELK_UNITY=OFF -DZELK_PCH=ON $(WERROR) >/dev/null

dev: dev-config
	@cmake --build $(DEV_BUILD) -j $(JOBS)

test-unit: dev-config $(IDNA_DIR)/node_modules/.package-lock.json
	@cmake --build $(DEV_BUILD) -j $(JOBS) --target zelk_unit_tests
	$(CTEST) --test-dir $(DEV_BUILD) -L unit

test-e2e: dev-config
	@cmake --build $(DEV_BUILD) -j $(JOBS) --target zelk
	$(CTEST) --test-dir $(DEV_BUILD) -L e2e

# Everything: the library compiled as one batch, the normal build's unit and
# end-to-end tests, the unit tests under ASan+UBSan, the concurrency tests under TSan, a short run of every
# fuzz harness, and the agent servers against real JSON-RPC and MCP clients.
test: build $(IDNA_DIR)/node_modules/.package-lock.json
	$(MAKE) --no-print-directory test-one-batch test-asan test-tsan test-fuzz
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-agent

test-asan: setup
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZELK_SANITIZE=address $(WERROR) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L unit

# The library compiled as a single unity batch (one translation unit): two
# sources that give a file-local name different meanings break this build,
# whatever batches the other builds use.
test-one-batch: setup-run
	@cmake -S . -B $(ONE_BUILD) -DZELK_UNITY_BATCH=0 -DBUILD_TESTING=OFF $(WERROR) >/dev/null
	@cmake --build $(ONE_BUILD) --target zelk_core

# Only the tests of concurrent code (named *Concurrency*) run under TSan.
test-tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DZELK_SANITIZE=thread $(WERROR) >/dev/null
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
	  -DZELK_FUZZ=ON -DBUILD_TESTING=OFF $(WERROR) >/dev/null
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
	rm -rf $(BUILD) $(DEV_BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(ONE_BUILD)
