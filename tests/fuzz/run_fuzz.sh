#!/usr/bin/env bash
# Fuzzes the index loader for the given number of seconds (default 30): writes
# a seed corpus from real small file pairs, then runs the libFuzzer target.
# `make fuzz-test` builds both programs and runs this; the target is built
# with clang, ASan and UBSan in the sanitized tree (CMake option TRELK_FUZZ).
# Exits non-zero when the fuzzer finds a crash or a sanitizer report; the
# reproducer is left in the output folder (crash-*, leak-*, timeout-*).
#
#   FUZZ_BIN=... SEEDS_BIN=... tests/fuzz/run_fuzz.sh [SECONDS]
#
# Environment: FUZZ_BIN (default build/sanitize/fuzz_load_payload), SEEDS_BIN
# (default build/python/trelk_fuzz_seeds), TRELK_FUZZ_DIR (default build/fuzz),
# UBSAN_OPTIONS (must name tests/fuzz/ubsan.supp; the default does).
set -euo pipefail

seconds="${1:-30}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${TRELK_FUZZ_DIR:-$root/build/fuzz}"
fuzz_bin="${FUZZ_BIN:-$root/build/sanitize/fuzz_load_payload}"
seeds_bin="${SEEDS_BIN:-$root/build/python/trelk_fuzz_seeds}"

for program in "$fuzz_bin" "$seeds_bin"; do
    [[ -x "$program" ]] || { echo "run_fuzz.sh: $program is not built (make fuzz-test builds it)" >&2; exit 2; }
done

mkdir -p "$out/corpus" "$out/artifacts"
rm -rf "$out/seeds"
mkdir -p "$out/seeds"
"$seeds_bin" "$out/seeds" "$out"

# pointer-overflow is recoverable only so that the suppression file can exempt
# hnswlib's prefetch arithmetic (see ubsan.supp); halt_on_error still stops
# the run on every report that is not suppressed.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1:suppressions=$root/tests/fuzz/ubsan.supp}"

# The first folder collects what the fuzzer finds interesting and persists
# across runs; the seeds are read only.
"$fuzz_bin" \
    -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
    "$out/corpus" "$out/seeds"
