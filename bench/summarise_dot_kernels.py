#!/usr/bin/env python3
"""Prints the dot-kernel benchmark as ratios from one Google Benchmark JSON run.

Usage: summarise_dot_kernels.py RESULT.json

Columns: CPU nanoseconds per call and elements per nanosecond for each
variant, then speed-ups as time(other) / time(ours): above 1 means ours is
faster. CPU time rather than wall time, because the machine is usually shared;
with --benchmark_repetitions the medians are used.
"""

import json
import re
import sys
from collections import defaultdict


def load(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    medians = [r for r in runs if r.get("aggregate_name") == "median"]
    if medians:
        runs = medians
    else:
        runs = [r for r in runs if r.get("run_type", "iteration") == "iteration"]
    table = defaultdict(dict)  # (shape, args) -> variant -> (ns, elements per ns)
    for run in runs:
        m = re.fullmatch(r"BM_(sparse|dense)_(\w+?)/(.*?)(_median)?", run["name"])
        if not m:
            continue
        shape, variant, args, _ = m.groups()
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[run.get("time_unit", "ns")]
        ns = run["cpu_time"] * scale
        table[(shape, args)][variant] = (ns, run.get("items_per_second", 0.0) / 1e9)
    return table


def arg_key(args):
    return [int(v) for v in re.findall(r"\d+", args)]


def main(path):
    table = load(path)
    for shape, variants, ratios in (
        ("sparse", ("avx2", "scalar"), (("avx2 vs scalar", "scalar", "avx2"),)),
        (
            "dense",
            ("avx2", "scalar", "hnswlib"),
            (("avx2 vs scalar", "scalar", "avx2"), ("avx2 vs hnswlib", "hnswlib", "avx2")),
        ),
    ):
        rows = sorted((k for k in table if k[0] == shape), key=lambda k: arg_key(k[1]))
        if not rows:
            continue
        head = f"{shape:<8}{'args':<18}" + "".join(f"{v + ' ns':>13}{v + ' el/ns':>14}" for v in variants)
        head += "".join(f"{name:>17}" for name, _, _ in ratios)
        print(head)
        for key in rows:
            cells = table[key]
            line = f"{'':<8}{key[1]:<18}"
            for v in variants:
                ns, per_ns = cells.get(v, (float("nan"), float("nan")))
                line += f"{ns:>13.1f}{per_ns:>14.2f}"
            for _, other, ours in ratios:
                if other in cells and ours in cells:
                    line += f"{cells[other][0] / cells[ours][0]:>16.2f}x"
                else:
                    line += f"{'-':>17}"
            print(line)
        print()


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
