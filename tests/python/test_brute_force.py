"""The exact graph against an independent float64 NumPy reference, and its
reproducibility across thread counts."""

import hashlib
import os
import subprocess
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import trelk_matrix as tm
from conftest import block_csr, graph_arrays, random_sparse
from references import cosine_matrix, exact_neighbours


def assert_matches_reference(x, k, *, gap=1e-5):
    n = x.shape[0]
    ids, sims = graph_arrays(tm.build_knn_graph(block_csr(x), k), n)
    # Every other row ranked, for the near-tie checks; its first k columns are the reference graph.
    ranked_ids, ranked_sims = exact_neighbours(x, max(k, n - 1), exclude_self=True)
    ref_ids, ref_sims = ranked_ids[:, :k], ranked_sims[:, :k]
    s = cosine_matrix(x)
    # Rank by rank, the similarities agree to float precision, and each one
    # is the true cosine of the pair it names.
    np.testing.assert_allclose(sims, ref_sims, atol=gap)
    filled = ids >= 0
    np.testing.assert_array_equal(filled, ref_ids >= 0)
    rows = np.broadcast_to(np.arange(n)[:, None], ids.shape)
    np.testing.assert_allclose(sims[filled], s[rows[filled], ids[filled]], atol=gap)
    assert not np.any(ids == np.arange(n)[:, None]), "a row lists itself"
    # Where the reference ranking is not a near-tie, the ids are identical.
    for r in range(n):
        full = ranked_sims[r, :n - 1]
        for slot in range(min(k, n - 1)):
            neighbours = full[max(slot - 1, 0):slot + 2]
            if np.all(np.abs(np.delete(neighbours, min(slot, 1)) - full[slot]) > gap):
                assert ids[r, slot] == ref_ids[r, slot], (r, slot)


@pytest.mark.parametrize(
    "n, n_cols, density, k, seed, signed",
    [
        (300, 80, 0.10, 10, 1, False),  # several blocks and rounds
        (200, 600, 0.01, 7, 2, True),  # many all-zero rows, negative similarities
        (120, 40, 0.50, 119, 3, True),  # k = n - 1
        (33, 25, 0.30, 50, 4, False),  # k > n: padding
        (257, 300, 0.05, 15, 5, True),  # odd row count
    ],
)
def test_random_matrices_match_reference(n, n_cols, density, k, seed, signed):
    assert_matches_reference(random_sparse(n, n_cols, density, seed, signed), k)


# Hand-made rows with exactly known similarities (1/sqrt(2) = 0.70710678).
R = 0.70710678
HAND_MADE = {
    # row 4 duplicates row 0; row 1 is all zero; row 3 opposes row 0.
    "ties_zero_and_duplicate_rows": (
        [[1, 0, 0], [0, 0, 0], [1, 1, 0], [-1, 0, 0], [1, 0, 0]],
        4,
        [[4, 2, 1, 3], [0, 2, 3, 4], [0, 4, 1, 3], [1, 2, 0, 4], [0, 2, 1, 3]],
        [[1, R, 0, -1], [0, 0, 0, 0], [R, R, 0, -R], [0, -R, -1, -1], [1, R, 0, -1]],
    ),
    # Equal similarity: the lower id wins the last slot.
    "tie_at_cut_off": (
        [[1, 1, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]],
        1,
        [[1], [0], [0], [0]],
        [[R], [R], [R], [0]],
    ),
    "one_row": ([[1, 2]], 3, [[-1, -1, -1]], [[0, 0, 0]]),
    "two_rows": ([[1, 0], [1, 1]], 2, [[1, -1], [0, -1]], [[R, 0], [R, 0]]),
    "zero_columns": (np.zeros((3, 0)), 2, [[1, 2], [0, 2], [0, 1]], [[0, 0], [0, 0], [0, 0]]),
}


@pytest.mark.parametrize("name", sorted(HAND_MADE))
def test_hand_made_cases(name):
    rows, k, expected_ids, expected_sims = HAND_MADE[name]
    x = sp.csr_matrix(np.asarray(rows, dtype=np.float32).reshape(len(rows), -1))
    ids, sims = graph_arrays(tm.build_knn_graph(block_csr(x), k), x.shape[0])
    np.testing.assert_array_equal(ids, expected_ids)
    np.testing.assert_allclose(sims, expected_sims, atol=1e-6)


@pytest.mark.parametrize("n, k", [(0, 5), (4, 0), (0, 0)])
def test_empty_results(n, k):
    graph = tm.build_knn_graph(block_csr(sp.csr_matrix((n, 6), dtype=np.float32)), k)
    ids, sims, kk = graph.to_numpy()
    assert (ids.size, sims.size, kk, graph.k) == (0, 0, k, k)
    assert ids.dtype == np.int32 and sims.dtype == np.float32


def test_identical_rows_list_each_other_with_similarity_one():
    base = random_sparse(40, 50, 0.3, 8)
    x = sp.vstack([base, base[7], base[19]]).tocsr()  # rows 40, 41 copy rows 7, 19
    ids, sims = graph_arrays(tm.build_knn_graph(block_csr(x), 1), x.shape[0])
    for a, b in [(7, 40), (40, 7), (19, 41), (41, 19)]:
        assert ids[a, 0] == b
        assert abs(sims[a, 0] - 1.0) < 4e-7


# ---- reproducibility across thread counts, in fresh processes --------------

_CHILD = r"""
import sys
import numpy as np
import trelk_matrix as tm

# CSR arrays built with NumPy alone: the child should start quickly.
rng = np.random.default_rng(21)
mask = rng.random((1000, 120)) < 0.08
dense = np.where(mask, rng.integers(1, 4, mask.shape), 0).astype(np.float32)
rows, cols = np.nonzero(dense)
indptr = np.concatenate([[0], np.cumsum(np.bincount(rows, minlength=1000))])
m = tm.BlockCSR.from_scipy_csr(dense[rows, cols], cols.astype(np.int32), indptr.astype(np.int32), 1000, 120)
ids, sims, k = tm.build_knn_graph(m, 12).to_numpy()
with open(sys.argv[1], "wb") as f:
    f.write(ids.tobytes() + sims.tobytes())
"""


def _graph_digest(tmp_path, threads, isa):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    env.pop("TRELK_FORCE_SCALAR_DISPATCH", None)
    env.pop("TRELK_FORCE_ISA", None)
    if isa is not None:
        env["TRELK_FORCE_ISA"] = isa
    out = tmp_path / f"graph-{threads}-{isa}.bin"
    subprocess.run([sys.executable, "-c", _CHILD, str(out)], env=env, check=True, timeout=120)
    return hashlib.sha256(out.read_bytes()).hexdigest()


@pytest.mark.parametrize("isa", [None, "scalar"], ids=["selected", "scalar"])
def test_identical_bits_for_any_thread_count(tmp_path, isa):
    # Integer values make many exact ties, so the tie order is exercised too;
    # 64 threads give 125 blocks (odd) and many rounds.
    digests = {threads: _graph_digest(tmp_path, threads, isa) for threads in (1, 2, 3, 64)}
    assert len(set(digests.values())) == 1, digests


def test_scalar_level_matches_reference(tmp_path):
    x = random_sparse(150, 70, 0.15, 9, signed=True)
    sp.save_npz(tmp_path / "x.npz", x)
    code = (
        "import sys, numpy as np, scipy.sparse as sp, trelk_matrix as tm\n"
        "x = sp.load_npz(sys.argv[1]).astype(np.float32)\n"
        "m = tm.BlockCSR.from_scipy_csr(x.data, x.indices, x.indptr, *x.shape)\n"
        "ids, sims, k = tm.build_knn_graph(m, 9).to_numpy()\n"
        "np.save(sys.argv[2], ids); np.save(sys.argv[3], sims)\n"
    )
    env = dict(os.environ, TRELK_FORCE_ISA="scalar")
    env.pop("TRELK_FORCE_SCALAR_DISPATCH", None)
    paths = [str(tmp_path / p) for p in ("x.npz", "ids.npy", "sims.npy")]
    subprocess.run([sys.executable, "-c", code, *paths], env=env, check=True, timeout=120)
    ids, sims = np.load(paths[1]).reshape(150, 9), np.load(paths[2]).reshape(150, 9)
    ref_ids, ref_sims = exact_neighbours(x, 9, exclude_self=True)
    np.testing.assert_array_equal(ids, ref_ids)
    # Double-precision dot products: only the final narrowing to float is left.
    np.testing.assert_allclose(sims, ref_sims, rtol=0, atol=2e-7)


# ---- rows of tiny magnitude -------------------------------------------------

def _scaled_rows(x, rows, scale):
    x = sp.csr_matrix(x, dtype=np.float64)
    factors = np.ones(x.shape[0])
    factors[rows] = scale
    return sp.csr_matrix(sp.diags(factors) @ x).astype(np.float32)


@pytest.mark.parametrize("scale", [1e-19, 1e-23, 1e-30])
@pytest.mark.parametrize("which", ["all", "half"])
def test_rows_of_tiny_magnitude_match_reference(scale, which):
    # Cosine ignores scale, but products of such values fall below the float
    # range (or into its imprecise subnormal part) and a float sum of them
    # comes out 0 or badly rounded.
    x = random_sparse(160, 90, 0.2, 13, signed=True)
    rows = np.arange(160) if which == "all" else np.arange(0, 160, 2)
    assert_matches_reference(_scaled_rows(x, rows, scale), 8)
