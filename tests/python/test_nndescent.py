"""NN-descent self-graph of dense rows, checked against an exact float64 NumPy search."""

import os
import subprocess
import sys

import numpy as np
import pytest

import trelk_matrix as tm
from conftest import graph_arrays, run_python
from references import clustered_rows, cosine_matrix, exact_neighbours, listed_cosines, recall, tie_aware_recall


def clustered(n, dim, seed, clusters=30):
    """Clustered cloud with a decaying spectrum, like the top principal components of expression data."""
    return clustered_rows(n, dim, seed, clusters=clusters, spread=1.0, centre_scale=4.0, decaying=True)


def sample_truth(x, rows, k):
    """The exact k nearest other rows of the sampled `rows`."""
    return exact_neighbours(x[rows], k, x, exclude=rows)[0]


def sample_tie_aware_recall(ids, x, rows, k):
    """Mean tie-aware recall of the graph `ids` over the sampled `rows`, with no rounding allowance: it is the
    count the graph's own sampled recall reports."""
    return tie_aware_recall(ids[rows], cosine_matrix(x[rows], x), k, exclude=rows).mean()


def check_conventions(x, ids, sims):
    """Self excluded, ids distinct, best first, padding only at the end, similarities equal float64 cosines."""
    n, k = ids.shape
    rows = np.arange(n)[:, None]
    filled = ids >= 0
    assert not np.any(ids == rows)
    assert np.all(filled[:, :-1] >= filled[:, 1:])
    assert np.all(sims[~filled] == 0.0)
    for row in ids:
        valid = row[row >= 0]
        assert len(set(valid.tolist())) == valid.size
    np.testing.assert_allclose(sims[filled], listed_cosines(x, ids)[filled], atol=2e-5)
    assert np.all(np.where(filled[:, 1:], np.diff(sims, axis=1), 0.0) <= 0.0)


@pytest.mark.parametrize("n, k, dim", [(8000, 15, 50), (5000, 5, 20), (4000, 30, 12)])
def test_recall_and_similarities_on_clustered_data(n, k, dim):
    x = clustered(n, dim, seed=n + dim)
    ids, sims = graph_arrays(tm.build_knn_graph_dense(x, k, method="nndescent"))
    check_conventions(x, ids, sims)
    rows = np.random.default_rng(0).choice(n, 600, replace=False)
    assert recall(ids[rows], sample_truth(x, rows, k)).mean() >= 0.97


def test_single_cluster():
    x = clustered(5000, 30, seed=4, clusters=1)
    ids, sims = graph_arrays(tm.build_knn_graph_dense(x, 10, method="nndescent"))
    check_conventions(x, ids, sims)
    rows = np.arange(0, 5000, 10)
    assert recall(ids[rows], sample_truth(x, rows, 10)).mean() >= 0.97


def test_small_inputs_are_exact():
    # Below a few thousand rows every pair is compared: ids equal the exact graph.
    x = np.random.default_rng(2).standard_normal((700, 9)).astype(np.float32)
    ids, sims = graph_arrays(tm.build_knn_graph_dense(x, 12, method="nndescent"))
    truth, _ = exact_neighbours(x, 12, exclude_self=True)
    np.testing.assert_array_equal(ids, truth)
    check_conventions(x, ids, sims)


@pytest.mark.parametrize("n", [3000, 300])
def test_zero_and_duplicate_rows(n):
    rng = np.random.default_rng(8)
    x = clustered(n, 16, seed=8)
    zeros = rng.choice(n, n // 20, replace=False)
    x[zeros] = 0.0
    twins = np.setdiff1d(np.arange(n), zeros)[: n // 10]
    x[twins[1::2]] = x[twins[0::2]]  # pairs of equal rows
    k = 8
    ids, sims = graph_arrays(tm.build_knn_graph_dense(x, k, method="nndescent"))
    check_conventions(x, ids, sims)
    # A zero row has similarity 0 with every row: its list is the lowest other row numbers.
    for z in zeros:
        np.testing.assert_array_equal(ids[z], [j for j in range(k + 1) if j != z][:k])
        assert np.all(sims[z] == 0.0)
    for a, b in zip(twins[0::2], twins[1::2]):
        assert abs(sims[a, 0] - 1.0) < 1e-6 and abs(sims[b, 0] - 1.0) < 1e-6
        assert ids[a, 0] == b or sims[a, 0] == sims[a, 1]
    rows = np.arange(0, n, 7)
    assert sample_tie_aware_recall(ids, x, rows, k) >= 0.97


def test_many_duplicates_and_all_zero_input():
    base = np.random.default_rng(1).standard_normal((40, 6)).astype(np.float32)
    x = np.repeat(base, 100, axis=0)  # 4000 rows, 100 copies of each
    ids, sims = graph_arrays(tm.build_knn_graph_dense(x, 10, method="nndescent"))
    groups = ids // 100
    assert np.all(groups == (np.arange(4000) // 100)[:, None])
    np.testing.assert_allclose(sims, 1.0, atol=1e-6)
    z_ids, z_sims = graph_arrays(tm.build_knn_graph_dense(np.zeros((3000, 4), np.float32), 3, method="nndescent"))
    np.testing.assert_array_equal(z_ids[:3], [[1, 2, 3], [0, 2, 3], [0, 1, 3]])
    np.testing.assert_array_equal(z_ids[2999], [0, 1, 2])
    assert np.all(z_sims == 0.0)


@pytest.mark.parametrize("shape, k", [((0, 4), 3), ((5, 0), 3), ((5, 4), 0), ((1, 3), 1), ((2, 3), 4), ((4, 3), 9)])
def test_degenerate_sizes_and_padding(shape, k):
    x = np.arange(1, 1 + np.prod(shape), dtype=np.float32).reshape(shape)
    ids, sims, kk = tm.build_knn_graph_dense(x, k, method="nndescent").to_numpy()
    assert kk == k and ids.size == shape[0] * k
    if ids.size == 0 or shape[1] == 0:
        assert np.all(ids == -1) and np.all(sims == 0.0)
        return
    ids, sims = ids.reshape(-1, k), sims.reshape(-1, k)
    n = shape[0]
    truth, _ = exact_neighbours(x, min(k, n - 1), exclude_self=True)
    np.testing.assert_array_equal(ids[:, : n - 1], truth)
    assert np.all(ids[:, n - 1 :] == -1) and np.all(sims[:, n - 1 :] == 0.0)
    check_conventions(x, ids, sims)


def test_non_finite_value_is_refused_with_the_lowest_row():
    x = clustered(3000, 8, seed=3)
    x[2500, 1] = np.inf
    x[1200, 3] = np.nan
    with pytest.raises(RuntimeError) as info:
        tm.build_knn_graph_dense(x, 5, method="nndescent", num_threads=3)
    assert str(info.value) == "NN-descent graph construction failed: row 1200 contains a non-finite value"


def test_memory_ceiling_is_checked_first():
    x = np.full((3000, 8), np.nan, dtype=np.float32)
    message = (r"^NN-descent graph would need ~\d+ MB for 3000 points x 8 dims, over the 1 MB limit\. "
               r"Reduce dimensionality \(PCA/HVG\) or raise max_index_bytes\.$")
    with pytest.raises(ValueError, match=message):
        tm.build_knn_graph_dense(x, 5, method="nndescent", max_index_bytes=1 << 20)


def test_unknown_method_lists_both():
    with pytest.raises(ValueError) as info:
        tm.build_knn_graph_dense(np.zeros((2, 2), np.float32), 1, method="nn-descent")
    assert str(info.value) == "build_knn_graph_dense currently supports method='hnsw' or method='nndescent'"


@pytest.mark.parametrize("method", ["nndescent", "hnsw"])
def test_sampled_recall_matches_an_independent_count(method):
    x = clustered(3000, 10, seed=5)
    x[::97] = 0.0
    k, sample = 10, 150
    assert tm.build_knn_graph_dense(x, k, method=method).sampled_recall is None
    graph = tm.build_knn_graph_dense(x, k, method=method, recall_sample=sample)
    ids, _ = graph_arrays(graph)
    rows = np.arange(sample) * len(x) // sample  # spread evenly, as documented
    assert graph.sampled_recall == pytest.approx(sample_tie_aware_recall(ids, x, rows, k), abs=1e-12)
    with pytest.raises(AttributeError):
        graph.sampled_recall = 1.0


def test_knobs_are_honoured_and_seed_matters():
    x = clustered(6000, 20, seed=6)
    kwargs = dict(internal_degree=12, max_candidates=10, n_trees=2, leaf_size=40, max_iterations=3)
    a = graph_arrays(tm.build_knn_graph_dense(x, 10, method="nndescent", **kwargs))
    b = graph_arrays(tm.build_knn_graph_dense(x, 10, method="nndescent", random_seed=7, **kwargs))
    assert not np.array_equal(a[0], b[0])
    check_conventions(x, *a)


_CHILD = """
import hashlib, sys
import numpy as np
import trelk_matrix as tm
rng = np.random.default_rng(12)
centres = rng.standard_normal((20, 24))
x = (centres[rng.integers(0, 20, 9000)] + 0.5 * rng.standard_normal((9000, 24))).astype(np.float32)
x[::301] = 0.0
x[1::301] = x[2::301]
ids, sims, _ = tm.build_knn_graph_dense(x, int(sys.argv[1]), method="nndescent").to_numpy()
print(hashlib.sha256(ids.tobytes() + sims.tobytes()).hexdigest())
"""


@pytest.mark.parametrize("k", [12, 150])  # NN-descent's rounds; every pair compared
def test_same_graph_bits_for_any_thread_count(k):
    digests = set()
    for threads in ("1", "2", "3"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        out = subprocess.run([sys.executable, "-c", _CHILD, str(k)], env=env, capture_output=True, text=True,
                             timeout=180, check=True)
        digests.add(out.stdout.strip())
    assert len(digests) == 1


def test_unordered_updates_keep_recall():
    x = clustered(6000, 30, seed=9)
    ids, sims = graph_arrays(tm.build_knn_graph_dense(x, 10, method="nndescent", deterministic=False, num_threads=3))
    check_conventions(x, ids, sims)
    rows = np.arange(0, 6000, 12)
    assert recall(ids[rows], sample_truth(x, rows, 10)).mean() >= 0.97


@pytest.mark.parametrize("leaf_size", [1, 2, 3])
def test_tiny_leaves_still_give_full_rows(leaf_size):
    # Leaves of one or two rows can leave a point alone in every tree, where
    # the search never reaches it: its row must still be full.
    x = np.random.default_rng(0).standard_normal((4000, 16)).astype(np.float32)
    ids, sims = graph_arrays(tm.build_knn_graph_dense(x, 5, method="nndescent", leaf_size=leaf_size))
    assert np.all(ids >= 0)
    check_conventions(x, ids, sims)


@pytest.mark.parametrize("n, k", [(2500, 200), (3000, 2999)])
def test_many_neighbours_per_row_give_the_exact_graph(n, k):
    # NN-descent's work grows with k squared: where comparing every pair costs
    # less, every pair is compared, and the graph is exact.
    x = clustered(n, 16, seed=3)
    ids, sims = graph_arrays(tm.build_knn_graph_dense(x, k, method="nndescent"))
    check_conventions(x, ids, sims)
    rows = np.arange(0, n, 50)
    assert sample_tie_aware_recall(ids, x, rows, k) == 1.0


@pytest.mark.parametrize("shape, k, knobs", [
    ((3000, 10), 200, {}),     # every pair compared
    ((2100, 10), 100, {}),
    ((6000, 16), 40, {}),      # NN-descent's rounds, with its blocks of offers
    ((6000, 16), 15, {"max_candidates": 60, "internal_degree": 40}),
])
def test_memory_estimate_bounds_the_peak(shape, k, knobs):
    # The ceiling refuses what the estimate puts over it, so the estimate must
    # not fall below the real peak as k grows. The peak is the process's
    # resident high-water mark, reset just before the call (getrusage's
    # maxrss cannot be reset: a child made by fork keeps the parent's).
    out = run_python(f"""
        import json, re
        import numpy as np
        import trelk_matrix as tm

        def resident(field):
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) << 10 for line in f if line.startswith(field + ":"))

        x = np.random.default_rng(0).standard_normal({shape}).astype(np.float32)
        tm.build_knn_graph_dense(x[:50], 3, method="nndescent")  # the runner and its threads exist already
        try:
            tm.build_knn_graph_dense(x, {k}, method="nndescent", max_index_bytes=0, **{knobs})
        except ValueError as e:
            estimate_mb = int(re.search(r"would need ~(\\d+) MB", str(e)).group(1))
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the high-water mark to the current resident size
        before = resident("VmRSS")
        tm.build_knn_graph_dense(x, {k}, method="nndescent", **{knobs})
        print(json.dumps({{"estimate_mb": estimate_mb, "added": resident("VmHWM") - before}}))
    """)
    # The message rounds the estimate down to whole MB.
    assert 0 < out["added"] < (out["estimate_mb"] + 1) << 20


def test_transformer_passes_the_ceiling_to_nndescent():
    x = np.random.default_rng(1).standard_normal((3000, 10)).astype(np.float32)
    with pytest.raises(ValueError, match=r"^NN-descent graph would need ~\d+ MB for 3000 points x 10 dims, over the "
                                         r"1 MB limit"):
        tm.CosineKNNTransformer(n_neighbors=100, algorithm="nndescent", max_index_bytes=1 << 20).fit_transform(x)


@pytest.mark.parametrize("n, k, knobs, exact", [
    (6000, 10, {"max_iterations": 30}, False),
    (6000, 10, {"max_iterations": 2}, False),
    (3000, 200, {}, True),
])
@pytest.mark.parametrize("target_recall", [None, 0.97])
def test_progress_plans_the_whole_build_once(n, k, knobs, exact, target_recall):
    x = clustered(n, 16, seed=11)
    seen = []
    tm.build_knn_graph_dense(x, k, method="nndescent", progress=lambda done, total: seen.append((done, total)),
                             target_recall=target_recall, **knobs)
    done, total = seen[-1]
    assert done == total > 0  # the last report is complete
    # Planned before any work and never changed: a bar neither drops back nor jumps its total; rounds that
    # converged early and a refinement the target did not need count as done.
    assert {t for _, t in seen if t} == {total}
    assert [d for d, _ in seen] == sorted(d for d, _ in seen)
    if target_recall is None:
        # Two passes for the exact search; otherwise a pass for the trees and one per round planned.
        assert total == (2 * n if exact else (1 + knobs["max_iterations"]) * n)
    else:
        # The estimate's reference and the refinement's budget are in the plan too.
        assert total > (2 * n if exact else (1 + knobs["max_iterations"]) * n)
