# `make demo` and `make test` set everything up themselves: a Python 3.13
# virtual environment in .venv with pinned dependencies and the package built
# and installed (rebuilt when a source changes). hnswlib's headers are vendored
# in third_party/, so the build reads them from the checkout like `pip install .`.

SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PACKAGE_SOURCES := $(shell find src python third_party -type f -not -name '*.pyc' 2>/dev/null) CMakeLists.txt pyproject.toml
JOBS ?= 2
CMAKE_NATIVE_FLAGS := -DTRELK_BUILD_PYTHON=OFF -DTRELK_BUILD_TESTS=ON

.PHONY: demo test setup native-test sanitize-test fuzz-test pytest install-test stubs bench clean

demo: $(VENV)/.installed
	$(PY) -m trelk_matrix.demo

test: $(VENV)/.installed native-test sanitize-test fuzz-test pytest install-test

setup: $(VENV)/.installed

$(VENV)/.requirements: requirements.txt requirements-dask.txt tools/find_python313.sh
	@if [ -x $(PY) ] && ! $(PY) -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then \
		echo "$(VENV) is not Python 3.13; recreating it"; rm -rf $(VENV); fi
	@[ -x $(PY) ] || "$$(tools/find_python313.sh)" -m venv $(VENV)
	$(PY) -m pip install --quiet --disable-pip-version-check -r requirements.txt
	@touch $@

$(VENV)/.installed: $(VENV)/.requirements $(PACKAGE_SOURCES)
	@mkdir -p build
	flock build/.install-lock $(PY) -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
		-Ccmake.define.CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) .
	@touch $@

native-test: $(VENV)/.requirements native-tools
	cmake -S . -B build/native -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DCMAKE_BUILD_TYPE=Release $(CMAKE_NATIVE_FLAGS) >/dev/null
	cmake --build build/native -j $(JOBS)
	ctest --test-dir build/native --output-on-failure -j $(JOBS)

sanitize-test: $(VENV)/.requirements native-tools
	cmake -S . -B build/sanitize -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELK_SANITIZE=ON $(CMAKE_NATIVE_FLAGS) >/dev/null
	cmake --build build/sanitize -j $(JOBS)
	ctest --test-dir build/sanitize --output-on-failure -j $(JOBS)

# A bounded run of the index-loader fuzzer (libFuzzer with ASan and UBSan).
FUZZ_SECONDS ?= 30
fuzz-test: native-tools
	bash tests/fuzz/run_fuzz.sh $(FUZZ_SECONDS)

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
# machine; install them from Debian's packages when a machine lacks them.
.PHONY: native-tools
native-tools:
	@missing=""; \
	[ -f /usr/include/gtest/gtest.h ] || missing="$$missing libgtest-dev"; \
	[ -f /usr/include/benchmark/benchmark.h ] || missing="$$missing libbenchmark-dev"; \
	command -v clang++ >/dev/null || missing="$$missing clang"; \
	ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || missing="$$missing libclang-rt-dev"; \
	if [ -n "$$missing" ]; then apt-get update -qq && apt-get install -y -qq $$missing >/dev/null; fi

bench:
	$(MAKE) -C bench

clean:
	rm -rf build $(VENV) .venv-bench
