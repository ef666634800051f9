"""Saving and loading an index: ours (payload + checked sidecar, CRC-32)
versus hnswlib's own Python save_index / load_index of the very same graph
(our payload is hnswlib's file format, so hnswlib loads it directly).

The loads alternate (hnswlib, ours verified, ours unverified, then again), so a
noisy neighbour on a shared machine slows all three alike, and the verified-load
ratio is the median of the per-round ratios; the target is at most 1.1x.

    .venv-bench/bin/python bench/bench_index_files.py [--sizes 100000,200000 --dims 50 --repeats 5]
"""

from __future__ import annotations

import argparse
import functools
import os
import statistics
import tempfile
import time

import numpy as np

import trelk_matrix as tm


def seconds(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def median_seconds(fn, repeats: int) -> float:
    return statistics.median(seconds(fn) for _ in range(repeats))


def one_size(cells: int, dims: int, repeats: int) -> float:
    """The save and load table at one size; returns the median verified-load ratio against hnswlib."""
    import hnswlib

    rng = np.random.default_rng(0)
    x = rng.standard_normal((cells, dims)).astype(np.float32)
    print(f"\nbuilding an index of {cells} x {dims} (M=16, ef_construction=100)...", flush=True)
    start = time.perf_counter()
    index = tm.HnswIndex(dims, cells, ef_construction=100)
    index.add_dense(x)
    print(f"  built in {time.perf_counter() - start:.1f} s")
    del x

    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as folder:
        ours = os.path.join(folder, "ours.hnsw")
        theirs = os.path.join(folder, "theirs.bin")
        save_ours = median_seconds(lambda: index.save_index(ours), repeats)
        reference = hnswlib.Index(space="ip", dim=dims)
        reference.load_index(ours, max_elements=cells)
        save_theirs = median_seconds(functools.partial(reference.save_index, theirs), repeats)
        assert os.path.getsize(ours) == os.path.getsize(theirs)
        del reference

        def load_theirs():
            other = hnswlib.Index(space="ip", dim=dims)
            other.load_index(theirs, max_elements=cells)

        rounds = [(seconds(load_theirs), seconds(lambda: tm.HnswIndex.load_index(ours)),
                   seconds(lambda: tm.HnswIndex.load_index(ours, verify_checksum=False))) for _ in range(repeats)]
        size_mb = os.path.getsize(ours) / 2**20

    theirs_s, verified, unverified = (statistics.median(column) for column in zip(*rounds))
    verified_ratio = statistics.median(v / t for t, v, _ in rounds)
    unverified_ratio = statistics.median(u / t for t, _, u in rounds)
    print(f"payload {size_mb:.0f} MB; medians of {repeats} runs (files in the page cache)")
    print(f"  save:  ours {save_ours:6.2f} s   hnswlib {save_theirs:6.2f} s   ratio {save_ours / save_theirs:4.2f}")
    print(f"  load:  ours verified {verified:6.3f} s (ratio {verified_ratio:4.2f}), "
          f"unverified {unverified:6.3f} s (ratio {unverified_ratio:4.2f}), hnswlib {theirs_s:6.3f} s")
    print("  verified-load ratio per round: " + " ".join(f"{v / t:.2f}" for t, v, _ in rounds))
    return verified_ratio


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", "--cells", dest="sizes", default="100000,200000")
    parser.add_argument("--dims", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    ratios = {int(n): one_size(int(n), args.dims, args.repeats) for n in args.sizes.split(",")}
    print("\nverified load / hnswlib's load of the same graph (median of alternating rounds; target <= 1.1):")
    for n, ratio in ratios.items():
        print(f"  {n:>9,} x {args.dims}: {ratio:.2f}")


if __name__ == "__main__":
    main()
