# Two commands: `make test` and `make run ARGS="..."`. Both install what is missing first.
BUILD     ?= build/release
ASAN      ?= build/asan
JOBS      ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_COMPILERCHECK := content

CMAKE_COMMON = -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: deps build build-asan test test-release test-asan run bench clean format format-check

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	@cmake -S . -B $(BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

$(ASAN)/build.ninja: | deps
	@cmake -S . -B $(ASAN) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DKESTROM_SANITIZE=ON \
	  -DKESTROM_BUILD_BENCH=OFF >/dev/null

build: deps $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN)/build.ninja
	@cmake --build $(ASAN) -j $(JOBS)

test-release: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	@cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

test: format-check test-release test-asan

run: build
	@$(BUILD)/cli/kestrom $(ARGS)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done

format:
	@clang-format -i $$(git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp')

# CI fails on a file that is not clang-format clean; `make format` mends it.
format-check: deps
	@clang-format --dry-run -Werror $$(git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp')

clean:
	@rm -rf build
