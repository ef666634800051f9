"""Saving and loading an index: ours (payload + checked sidecar, CRC-32)
versus hnswlib's own Python save_index / load_index of the very same graph
(our payload is hnswlib's file format, so hnswlib loads it directly).

    .venv-bench/bin/python bench/bench_index_files.py [--cells 1000000 --dims 50 --repeats 3]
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


def median_seconds(fn, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=1_000_000)
    parser.add_argument("--dims", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    import hnswlib

    rng = np.random.default_rng(0)
    x = rng.standard_normal((args.cells, args.dims)).astype(np.float32)
    print(f"building an index of {args.cells} x {args.dims} (M=16, ef_construction=100)...", flush=True)
    start = time.perf_counter()
    index = tm.HnswIndex(args.dims, args.cells, ef_construction=100)
    index.add_dense(x)
    print(f"  built in {time.perf_counter() - start:.1f} s")
    del x

    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as folder:
        ours = os.path.join(folder, "ours.hnsw")
        theirs = os.path.join(folder, "theirs.bin")
        save_ours = median_seconds(lambda: index.save_index(ours), args.repeats)
        reference = hnswlib.Index(space="ip", dim=args.dims)
        reference.load_index(ours, max_elements=args.cells)
        save_theirs = median_seconds(functools.partial(reference.save_index, theirs), args.repeats)
        assert os.path.getsize(ours) == os.path.getsize(theirs)
        del reference

        def load_theirs():
            other = hnswlib.Index(space="ip", dim=args.dims)
            other.load_index(theirs, max_elements=args.cells)

        load_theirs_s = median_seconds(load_theirs, args.repeats)
        load_verified = median_seconds(lambda: tm.HnswIndex.load_index(ours), args.repeats)
        load_unverified = median_seconds(lambda: tm.HnswIndex.load_index(ours, verify_checksum=False), args.repeats)
        size_mb = os.path.getsize(ours) / 2**20

    print(f"payload {size_mb:.0f} MB; medians of {args.repeats} runs (files in the page cache)")
    print(f"  save:  ours {save_ours:6.2f} s   hnswlib {save_theirs:6.2f} s   ratio {save_ours / save_theirs:4.2f}")
    print(f"  load:  ours verified {load_verified:6.2f} s (ratio {load_verified / load_theirs_s:4.2f}), "
          f"unverified {load_unverified:6.2f} s (ratio {load_unverified / load_theirs_s:4.2f}), "
          f"hnswlib {load_theirs_s:6.2f} s")


if __name__ == "__main__":
    main()
