"""Ingestion cost: zero-copy adoption of to_aligned() output versus the copy path.

Each measurement runs in a fresh process. The peak resident memory is reset
(/proc/self/clear_refs) right before from_scipy_csr, so the reported growth is
what the call itself added on top of the arrays the caller already holds.

    .venv-bench/bin/python bench/bench_ingest.py [--cells 100000 --genes 2000 --density 0.25]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

MB = 1 << 20


def make_arrays(cells: int, genes: int, density: float, folder: str) -> None:
    """A CSR matrix with a fixed number of sorted columns per row (strided pattern, random phase)."""
    per_row = int(genes * density)
    stride = genes // per_row
    rng = np.random.default_rng(0)
    phase = rng.integers(0, stride, size=cells, dtype=np.int64)
    indices = (phase[:, None] + stride * np.arange(per_row, dtype=np.int64)[None, :]).ravel()
    data = rng.lognormal(0.0, 1.0, size=cells * per_row)
    indptr = np.arange(cells + 1, dtype=np.int64) * per_row
    np.save(os.path.join(folder, "data.npy"), np.log1p(data).astype(np.float32))
    np.save(os.path.join(folder, "indices.npy"), indices.astype(np.int32))
    np.save(os.path.join(folder, "indptr.npy"), indptr.astype(np.int32))


def status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def child(mode: str, folder: str, shape: tuple[int, int]) -> None:
    import trelk_matrix as tm

    arrays = [np.load(os.path.join(folder, f"{name}.npy")) for name in ("data", "indices", "indptr")]
    if mode == "adopt":
        arrays = [tm.to_aligned(a) for a in arrays]
    array_bytes = sum(a.nbytes for a in arrays)
    # A plain pass over the values, as a yardstick for one validation pass.
    start = time.perf_counter()
    np.isfinite(arrays[0]).all() and np.all(np.diff(arrays[2]) >= 0)
    scan = time.perf_counter() - start

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kb("VmRSS")
    start = time.perf_counter()
    m = tm.BlockCSR.from_scipy_csr(*arrays, *shape)
    elapsed = time.perf_counter() - start
    peak = status_kb("VmHWM")
    print(json.dumps(dict(mode=mode, zero_copy=m.is_zero_copy, seconds=elapsed, scan_seconds=scan,
                          array_mb=array_bytes / MB, peak_growth_mb=(peak - before) / 1024)))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=100_000)
    parser.add_argument("--genes", type=int, default=2_000)
    parser.add_argument("--density", type=float, default=0.25)
    parser.add_argument("--child", nargs=2)
    args = parser.parse_args()
    shape = (args.cells, args.genes)
    if args.child:
        child(args.child[0], args.child[1], shape)
        return

    with tempfile.TemporaryDirectory() as folder:
        make_arrays(args.cells, args.genes, args.density, folder)
        results = {}
        for mode in ("adopt", "copy"):
            out = subprocess.run([sys.executable, __file__, "--cells", str(args.cells), "--genes", str(args.genes),
                                  "--density", str(args.density), "--child", mode, folder],
                                 check=True, capture_output=True, text=True).stdout
            results[mode] = json.loads(out)
    a, c = results["adopt"], results["copy"]
    print(f"from_scipy_csr on {args.cells} x {args.genes} at {args.density:.0%} non-zeros "
          f"({a['array_mb']:.0f} MB of arrays)")
    for r in (a, c):
        print(f"  {r['mode']:>5}: zero_copy={r['zero_copy']!s:5} {r['seconds'] * 1e3:8.1f} ms  "
              f"peak growth {r['peak_growth_mb']:7.1f} MB  ({r['seconds'] / r['scan_seconds']:.2f}x a NumPy "
              f"finiteness+offsets scan)")
    print(f"  adopt / copy time: {a['seconds'] / c['seconds']:.2f}; adopt adds {a['peak_growth_mb']:.1f} MB, "
          f"copy adds {c['peak_growth_mb']:.1f} MB")


if __name__ == "__main__":
    main()
