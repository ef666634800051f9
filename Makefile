# `make demo` and `make test` set everything up themselves: a Python 3.13
# virtual environment in .venv with pinned dependencies and the package built
# and installed (rebuilt when a source changes). hnswlib's headers are vendored
# in third_party/, so the build reads them from the checkout like `pip install .`.

SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PACKAGE_SOURCES := $(shell find src python third_party -type f -not -name '*.pyc' 2>/dev/null) CMakeLists.txt pyproject.toml
JOBS ?= 2
NINJA := $(abspath $(VENV)/bin/ninja)
# The development install builds in build/python; the native tests are
# configured in the same tree (and built only on demand), so they reuse the
# layers the module was built from instead of compiling them again.
NATIVE_BUILD := build/python
# One sanitized tree, built by clang, serves the sanitized native tests and
# the loader fuzzer (libFuzzer is clang's).
SANITIZE_BUILD := build/sanitize
# clang's default OpenMP runtime is not the one the package ships with (and
# LeakSanitizer reports its thread pool); the sanitized tree uses libgomp too.
GOMP_FLAGS := -DOpenMP_CXX_FLAGS=-fopenmp=libgomp -DOpenMP_CXX_LIB_NAMES=gomp \
	-DOpenMP_gomp_LIBRARY=$(shell g++ -print-file-name=libgomp.so)
UBSAN_OPTIONS_RUN := halt_on_error=1:print_stacktrace=1:suppressions=$(abspath tests/fuzz/ubsan.supp)

.PHONY: demo test check lint setup native-test sanitize-test fuzz-test sanitized-lane pytest install-test stubs bench clean

demo: $(VENV)/.installed
	$(PY) -m trelk_matrix.demo

# The full run that CI calls. After the development build and its native
# tests, three lanes that share nothing run side by side: the sanitized build
# with its tests and the fuzzer, pytest, and the install check. Much of each
# lane leaves a core idle (the fuzzer and numba's first compiles are single
# threaded, the install check waits on pip), so together they finish minutes
# sooner than one after another. Each lane's output is printed when it ends.
# With more threads than cores, OpenMP threads that spin while they wait burn
# the time the other lanes need; passive waiting gives it to them.
test: lint $(VENV)/.installed native-test
	OMP_WAIT_POLICY=passive $(MAKE) --no-print-directory -j 3 --output-sync=target sanitized-lane pytest install-test

# The quick daily loop: incremental native tests and pytest; no sanitizers,
# fuzzing or install check.
check: lint $(VENV)/.installed native-test pytest

# The Python lint rules (pyproject.toml) and the C++ layout (.clang-format)
# over every source of the repository but the vendored headers.
CXX_SOURCES = $(shell git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 2>/dev/null)
lint: $(VENV)/.requirements
	$(VENV)/bin/ruff check --quiet python tests bench tools
	@echo "clang-format --dry-run --Werror ($(words $(CXX_SOURCES)) C++ sources)"
	@$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

setup: $(VENV)/.installed

# --no-compile: Python writes the bytecode of the modules it imports when it
# first imports them; compiling every file of every dependency up front costs
# about a minute of a fresh set-up.
$(VENV)/.requirements: requirements.txt requirements-dask.txt tools/find_python313.sh
	@if [ -x $(PY) ] && ! $(PY) -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then \
		echo "$(VENV) is not Python 3.13; recreating it"; rm -rf $(VENV); fi
	@[ -x $(PY) ] || "$$(tools/find_python313.sh)" -m venv $(VENV)
	$(PY) -m pip install --quiet --disable-pip-version-check --no-compile -r requirements.txt
	@touch $@

$(VENV)/.installed: $(VENV)/.requirements $(PACKAGE_SOURCES)
	@mkdir -p build
	flock build/.install-lock $(PY) -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
		-Ccmake.define.CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) -Ccmake.define.TRELK_BUILD_TESTS=ON .
	@touch $@

# GoogleTest and the fuzz seed writer, in the development install's tree.
native-test: $(VENV)/.installed native-tools
	cmake --build $(NATIVE_BUILD) -j $(JOBS) --target trelk_native_tests trelk_fuzz_seeds
	ctest --test-dir $(NATIVE_BUILD) --output-on-failure -j $(JOBS)

sanitize-test: $(VENV)/.requirements native-tools
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(NINJA) -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
		-DTRELK_BUILD_PYTHON=OFF -DTRELK_BUILD_TESTS=ON \
		-DTRELK_SANITIZE=ON -DTRELK_FUZZ=ON $(GOMP_FLAGS) >/dev/null
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	UBSAN_OPTIONS=$(UBSAN_OPTIONS_RUN) ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

# A bounded run of the index-loader fuzzer (libFuzzer with ASan and UBSan),
# seeded with file pairs written by the plain build.
FUZZ_SECONDS ?= 30
FUZZ_RUN = FUZZ_BIN=$(SANITIZE_BUILD)/fuzz_load_payload SEEDS_BIN=$(NATIVE_BUILD)/trelk_fuzz_seeds \
	UBSAN_OPTIONS=$(UBSAN_OPTIONS_RUN) bash tests/fuzz/run_fuzz.sh $(FUZZ_SECONDS)
fuzz-test: native-test sanitize-test
	$(FUZZ_RUN)

# `make test`'s sanitizer lane: the seed writer is already built by then.
sanitized-lane: sanitize-test
	$(FUZZ_RUN)

pytest: $(VENV)/.installed
	$(PY) -m pytest -q

# What a user's install goes through, from a clean clone of the committed tree:
# sdist, wheel from the sdist, install into a fresh virtual environment, use.
install-test: $(VENV)/.requirements
	timeout 1500 bash tests/install/check_install.sh $(PY)

# Rewrites the compiled module's type stubs from the installed module; pytest
# fails when the checked-in stubs drift from it.
stubs: $(VENV)/.installed
	$(PY) tools/generate_stubs.py

# GoogleTest, Google Benchmark and clang's libFuzzer ship with this kind of
# machine. The tests only check for them: installing system packages is the
# explicit step `make system-packages` (as root), never a side effect of a test.
NATIVE_TOOLS_MISSING = $(strip \
	$(if $(wildcard /usr/include/gtest/gtest.h),,libgtest-dev) \
	$(if $(wildcard /usr/include/benchmark/benchmark.h),,libbenchmark-dev) \
	$(if $(shell command -v clang++),,clang) \
	$(if $(wildcard /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a),,libclang-rt-dev))

.PHONY: native-tools system-packages
native-tools:
	@if [ -n "$(NATIVE_TOOLS_MISSING)" ]; then \
		echo "missing system packages: $(NATIVE_TOOLS_MISSING); install them with 'sudo make system-packages'"; \
		exit 1; fi

system-packages:
	@if [ -n "$(NATIVE_TOOLS_MISSING)" ]; then \
		apt-get update -qq && apt-get install -y -qq $(NATIVE_TOOLS_MISSING) >/dev/null; fi
