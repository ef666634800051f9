#!/usr/bin/env bash
# Builds the index-loading fuzz target with libFuzzer and the address and
# undefined-behaviour sanitizers (a CMake build of the layers it needs, with
# clang), writes a seed corpus from real small file pairs, and fuzzes for the
# given number of seconds (default 30).
# Exits non-zero when the fuzzer finds a crash or a sanitizer report; the
# reproducer is left in the output folder (crash-*, leak-*, timeout-*).
#
#   tests/fuzz/run_fuzz.sh [SECONDS]
#
# Environment: CLANGXX (default clang++), TRELK_FUZZ_DIR (default build/fuzz),
# CMAKE_MAKE_PROGRAM (default .venv/bin/ninja), TRELK_SEEDS_BIN (default
# build/native/trelk_fuzz_seeds, which `make native-test` builds), JOBS.
set -euo pipefail

seconds="${1:-30}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${TRELK_FUZZ_DIR:-$root/build/fuzz}"
cxx="${CLANGXX:-clang++}"
ninja="${CMAKE_MAKE_PROGRAM:-$root/.venv/bin/ninja}"
seeds_bin="${TRELK_SEEDS_BIN:-$root/build/native/trelk_fuzz_seeds}"

command -v "$cxx" >/dev/null || { echo "run_fuzz.sh: $cxx not found" >&2; exit 2; }
[[ -x "$seeds_bin" ]] || { echo "run_fuzz.sh: $seeds_bin not built (make native-test builds it)" >&2; exit 2; }

cmake -S "$root" -B "$out/build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELK_BUILD_PYTHON=OFF -DTRELK_SANITIZE=ON -DTRELK_FUZZ=ON >/dev/null
cmake --build "$out/build" -j "${JOBS:-2}" --target fuzz_load_payload

mkdir -p "$out/corpus" "$out/artifacts"
rm -rf "$out/seeds"
mkdir -p "$out/seeds"
"$seeds_bin" "$out/seeds" "$out"

# pointer-overflow is recoverable only so that the suppression file can exempt
# hnswlib's prefetch arithmetic (see ubsan.supp); halt_on_error still stops
# the run on every report that is not suppressed.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$root/tests/fuzz/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# The first folder collects what the fuzzer finds interesting and persists
# across runs; the seeds are read only.
"$out/build/fuzz_load_payload" \
    -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
    "$out/corpus" "$out/seeds"
