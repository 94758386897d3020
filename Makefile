# Two commands: `make test` and `make run ARGS="..."`. Both install what is missing first.
BUILD     ?= build/release
ASAN      ?= build/asan
TSAN      ?= build/tsan
# How long `make fuzz` runs each fuzz program; CI runs each for 20 s.
FUZZ_SECONDS ?= 60
# From the container's CPU quota and memory limit, which nproc does not see (scripts/build-jobs).
JOBS      ?= $(shell scripts/build-jobs compile)
LINK_JOBS ?= $(shell scripts/build-jobs link)
# The longest shard takes under 90 s on two cores under the sanitizers; a shard that hangs fails
# after this many seconds instead of holding the run until CI's own limit.
TEST_TIMEOUT ?= 600
# Tests run two per core: much of a test's time is spent waiting on the processes, sockets and
# disk it drives (on two cores the release tests take 0.6 and the ThreadSanitizer tests 0.65 of
# their time at one per core).
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
CTEST = ctest --output-on-failure --timeout $(TEST_TIMEOUT) -j $(TEST_JOBS)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_COMPILERCHECK := content
# The precompiled headers: ccache hashes the header's own content, not the macros it defines or
# the build time it was made at.
export CCACHE_SLOPPINESS := pch_defines,time_macros

CMAKE_COMMON = -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DKESTROM_LINK_JOBS=$(LINK_JOBS)

.PHONY: deps build build-asan build-tsan build-fuzz test syntax-each syntax-each-start syntax-each-wait \
  test-release test-asan test-tsan fuzz run bench clean format format-check

deps:
	@scripts/install-deps

# Debug information nearly doubles the compile time of the optimized builds, so they carry none
# (release) or line tables only (the sanitizer builds, whose reports need file and line). The
# release build is -O2: -O3 compiles longer and its code is no faster on the benchmarks of bench/.
# Its libraries compile in batches of 16 files, as the sanitizer builds' do: the groups and skills
# folders of core compile in 0.74 and 0.82 of the time of batches of 8 (two rounds, each build on
# a core of its own at once: 105 and 115 s beside 141 and 140 s).
$(BUILD)/build.ninja: | deps
	@cmake -S . -B $(BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	  "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
	  -DKESTROM_UNITY_BATCH=16 >/dev/null

# One clang build serves the sanitizer tests and the fuzz programs: AddressSanitizer,
# UndefinedBehaviorSanitizer and the fuzzer's coverage in every library, so CI compiles the
# code twice (release and this), not three times. Its libraries compile in batches of 16 files,
# which share the headers' parse and the code of their inline functions and templates: the groups
# and skills folders of core compile in 0.74 of the time of batches of 8 (two rounds, one core).
$(ASAN)/build.ninja: | deps
	@CC=clang CXX=clang++ cmake -S . -B $(ASAN) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
	  -DKESTROM_SANITIZE=ON -DKESTROM_FUZZ=ON -DKESTROM_BUILD_BENCH=OFF \
	  -DKESTROM_UNITY_BATCH=16 >/dev/null

# ThreadSanitizer's build is -O1 (its documentation asks for -O1 or more): it compiles in about
# three quarters of -O2's time, and its checks do not depend on the optimization level. Its
# libraries compile in batches of 16 files, as the sanitizer build's: the groups and skills
# folders of core compile in 0.65 of the time of batches of 8 (122 s beside 188 s on one core).
$(TSAN)/build.ninja: | deps
	@cmake -S . -B $(TSAN) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	  "-DCMAKE_C_FLAGS_RELEASE=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -g1 -DNDEBUG" \
	  -DKESTROM_SANITIZE_THREAD=ON -DKESTROM_BUILD_BENCH=OFF -DKESTROM_UNITY_BATCH=16 >/dev/null

build: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN)/build.ninja
	@cmake --build $(ASAN) -j $(JOBS)

# The programs whose code runs on several threads, under ThreadSanitizer: the host (its lock
# order), the worker pool, and the areas that hand work to it (the listing, the install batch,
# the agents' read-ahead, the sync run's reconcile and receiving). The other areas run on one
# thread and would only lengthen the run.
build-tsan: deps $(TSAN)/build.ninja
	@cmake --build $(TSAN) -j $(JOBS) --target kestrom_host_tests kestrom_platform_tests \
	  kestrom_core_agents_tests kestrom_core_install_tests kestrom_core_skills_tests \
	  kestrom_core_sync_tests

test-tsan: build-tsan
	@cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  $(CTEST) -R '^(host|platform|agents|install|skills|sync)\.'
build-fuzz: deps $(ASAN)/build.ninja
	@cmake --build $(ASAN) -j $(JOBS) --target fuzz_programs

# Runs each fuzz program for FUZZ_SECONDS on its seeds, JOBS programs at once (scripts/fuzz-all):
# what it finds goes to $(ASAN)/corpus/<name>, and a failing input to $(ASAN)/<name>-crash-*.
fuzz: build-fuzz
	@scripts/fuzz-all $(ASAN) $(FUZZ_SECONDS) $(JOBS)

test-release: build
	@cd $(BUILD) && $(CTEST)

test-asan: build-asan
	@cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

# The syntax pass runs beside the test and sanitizer stages, at the lowest priority, and `test`
# waits for it at the end: it needs only the release build's compile commands, and it takes the
# cores that the tests leave idle while they wait on their processes, sockets and the disk.
# The builds stay in line with the tests: beside the sanitizer build, the release tests took 460 s
# on two cores instead of 173 s, and the timing-bound sanitizer tests fail on a crowded machine.
# A failing stage stops the pass.
test: format-check syntax-each-start
	@$(MAKE) --no-print-directory test-release test-asan test-tsan || \
	  { scripts/beside stop syntax-each; exit 1; }
	@scripts/beside wait syntax-each

# Each source compiled alone, syntax only: the batched build hides a file that does not include
# the project header it uses when an earlier file of its batch did. A file outside any batch, or
# first in its batch, the build compiles with only standard headers before it, and the pass leaves
# it to the build (about a fifth of the files). The others are read by clang++ on the
# release build's flags: the same standard library's headers, in about nine tenths of GCC's time
# (scripts/syntax-each). Each file is read with a precompiled header of the standard library's
# and fmt's headers, never a project header: a file missing a project include still fails, in
# 0.6 to 0.7 of the time. A file missing a standard include no longer does, and that is accepted:
# every build we ship force-includes those headers through its own precompiled header, and the
# standard library's headers include one another, so no build would show it either.
SYNTAX_EACH = scripts/syntax-each $(BUILD) --compiler=clang++
syntax-each: build
	@JOBS=$(JOBS) $(SYNTAX_EACH)

syntax-each-start: build
	@scripts/beside start syntax-each env JOBS=$(JOBS) $(SYNTAX_EACH)

syntax-each-wait:
	@scripts/beside wait syntax-each

# Builds the program alone (not the tests and benchmarks), with the build's lines on standard
# error so that standard output is the program's own.
run: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS) --target kestrom >&2
	@$(BUILD)/cli/kestrom $(ARGS)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done

format:
	@clang-format -i $$(git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp')

# CI fails on a file that is not clang-format clean; `make format` mends it. The files are read
# JOBS at a time (xargs fails when any of them fails).
format-check: deps
	@git ls-files -z --cached --others --exclude-standard '*.cpp' '*.hpp' | \
	  xargs -0 -n 40 -P $(JOBS) clang-format --dry-run -Werror
	@scripts/one-owner
	@scripts/area-doors

clean:
	@rm -rf build
