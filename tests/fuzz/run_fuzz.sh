#!/usr/bin/env bash
# Builds the index-loading fuzz target with libFuzzer and the address and
# undefined-behaviour sanitizers, writes a seed corpus from real small file
# pairs, and fuzzes for the given number of seconds (default 30).
# Exits non-zero when the fuzzer finds a crash or a sanitizer report; the
# reproducer is left in the output folder (crash-*, leak-*, timeout-*).
#
#   tests/fuzz/run_fuzz.sh [SECONDS]
#
# Environment: CLANGXX (default clang++), TRELK_FUZZ_DIR (default build/fuzz),
# HNSWLIB_INCLUDE_DIR (default third_party/hnswlib-0.8.0).
set -euo pipefail

seconds="${1:-30}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${TRELK_FUZZ_DIR:-$root/build/fuzz}"
cxx="${CLANGXX:-clang++}"
hnswlib_dir="${HNSWLIB_INCLUDE_DIR:-$root/third_party/hnswlib-0.8.0}"

if [[ ! -f "$hnswlib_dir/hnswlib/hnswlib.h" ]]; then
    echo "run_fuzz.sh: hnswlib headers not found in $hnswlib_dir (they ship in third_party/; see tools/vendor_hnswlib.py)" >&2
    exit 2
fi
command -v "$cxx" >/dev/null || { echo "run_fuzz.sh: $cxx not found" >&2; exit 2; }

mkdir -p "$out/corpus" "$out/seeds" "$out/artifacts"

# The persistence building blocks only; they need nothing of the index class.
sources=("$root"/src/persist/{crc32,sidecar_format,payload_header,graph_body_check,atomic_save}.cpp
         "$root"/src/persist/{link_target,sibling_names,kept_mode,pair_lock}.cpp
         "$root/src/hnsw/hnsw_limits.cpp" "$root/src/knn/parallel_error.cpp")
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -I"$root/src" -isystem "$hnswlib_dir"
       -fno-sanitize-recover=undefined -fsanitize-recover=pointer-overflow)

# Rebuild only when a source is newer than the binaries.
needs_build() {
    local binary="$1"; shift
    [[ -x "$binary" ]] || return 0
    local f
    for f in "$@"; do [[ "$f" -nt "$binary" ]] && return 0; done
    return 1
}
inputs=("${sources[@]}" "$root"/src/persist/*.h "$root"/src/hnsw/{index_records,hnsw_limits}.h "$root/src/knn/parallel_error.h"
        "$root/tests/fuzz/fuzz_load_payload.cpp"
        "$root/tests/fuzz/make_seeds.cpp" "${BASH_SOURCE[0]}")
if needs_build "$out/fuzz_load_payload" "${inputs[@]}"; then
    echo "building fuzz_load_payload"
    "$cxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined \
        -o "$out/fuzz_load_payload" "$root/tests/fuzz/fuzz_load_payload.cpp" "${sources[@]}"
fi
if needs_build "$out/make_seeds" "${inputs[@]}"; then
    echo "building make_seeds"
    # Built without sanitizers: it grows graphs with hnswlib's own random
    # levels, and hnswlib 0.8.0's insertion over-reads full upper-level lists
    # (see fuzz_load_payload.cpp), which is not what this run is about.
    "$cxx" "${flags[@]}" \
        -o "$out/make_seeds" "$root/tests/fuzz/make_seeds.cpp" "${sources[@]}"
fi

rm -rf "$out/seeds"
mkdir -p "$out/seeds"
"$out/make_seeds" "$out/seeds" "$out"

# pointer-overflow is recoverable only so that the suppression file can exempt
# hnswlib's prefetch arithmetic (see ubsan.supp); halt_on_error still stops
# the run on every report that is not suppressed.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$root/tests/fuzz/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# The first folder collects what the fuzzer finds interesting and persists
# across runs; the seeds are read only.
"$out/fuzz_load_payload" \
    -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
    "$out/corpus" "$out/seeds"
