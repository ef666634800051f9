#!/usr/bin/env bash
# Runs the dot-kernel benchmark once and prints its summary.
# Usage: bench/run_dot_kernels.sh [BENCH_BINARY] [extra Google Benchmark flags...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
binary="${1:-$here/../build/bench/bench/bench_dot_kernels}"
shift || true
mkdir -p "$here/results"
out="$here/results/dot_kernels.json"
"$binary" --benchmark_format=json "$@" >"$out"
echo "raw results: $out"
python3 "$here/summarise_dot_kernels.py" "$out"
