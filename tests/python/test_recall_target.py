"""The recall target of the approximate builds: met, or announced with a RecallWarning, never silently missed."""

import pickle
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import trelk_matrix as tm
from conftest import assert_interval_holds, block_csr, run_python
from references import clustered_rows, cosine_matrix, metric_distances, tie_aware_recall

K = 15
TARGET = 0.97


@pytest.fixture(scope="module")
def hard():
    """Isotropic Gaussian rows: no structure for any approximate search to lean on."""
    x = np.random.default_rng(0).standard_normal((3000, 50)).astype(np.float32)
    return x, cosine_matrix(x)


@pytest.fixture(scope="module")
def easy():
    x = clustered_rows(3000, 20, 3, spread=0.4)
    return x, cosine_matrix(x)


def true_recall(graph, sims):
    return tie_aware_recall(graph.ids, sims, K, exclude=np.arange(len(sims)), tol=1e-6).mean()


def build(x, *, method, target_recall=TARGET, **options):
    options.setdefault("num_threads", 1)  # an HNSW index built on several threads varies between runs
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        graph = tm.build_knn_graph_dense(x, K, method=method, target_recall=target_recall, **options)
    return graph, [w for w in caught if issubclass(w.category, tm.RecallWarning)]


# NN-descent compares every pair of 3000 rows at its defaults, so these searches are narrowed until they
# miss: the first is refined up to the target, the others run out of budget.
SETTINGS = [
    pytest.param(dict(method="nndescent"), id="nndescent-defaults"),
    pytest.param(dict(method="hnsw"), id="hnsw-defaults"),
    pytest.param(dict(method="nndescent", max_candidates=10), id="nndescent-refined"),
    pytest.param(dict(method="nndescent", max_candidates=5, internal_degree=15), id="nndescent-narrow"),
    pytest.param(dict(method="hnsw", M=8, ef_construction=40, ef_search=16), id="hnsw-refined"),
    pytest.param(dict(method="hnsw", M=4, ef_construction=16, ef_search=15), id="hnsw-narrow"),
]


@pytest.mark.parametrize("options", SETTINGS)
def test_target_is_met_or_announced(hard, options):
    x, sims = hard
    graph, caught = build(x, **options)
    recall = true_recall(graph, sims)
    low, high = graph.recall_interval
    if caught:
        (warning,) = caught
        assert warning.filename == __file__  # the caller's line, not the package's
        message = str(warning.message)
        assert f"{graph.recall_estimate:.3f}" in message and f"{low:.3f} to {high:.3f}" in message
        assert ("internal_degree" if options["method"] == "nndescent" else "ef_search") in message
        assert f"the lower end of its 95 % interval ({low:.3f} to {high:.3f}) is below target_recall=" in message
        # Every value the warning suggests is a keyword of the call that warned, named with its current value.
        parameters = tm.build_knn_graph_dense.__doc__.splitlines()[0]
        for name, value in warning.message.advice.items():
            assert f"{name}: " in parameters and f"{name} (now " in message and f"try {name}={value})" in message
        assert low < TARGET
    else:
        assert recall >= TARGET and low >= TARGET
    assert_interval_holds(recall, (low, high))


def test_both_outcomes_occur(hard):
    # The settings above cover a refinement that reaches the target and one that does not.
    outcomes = {bool(build(hard[0], **p.values[0])[1]) for p in SETTINGS}
    assert outcomes == {True, False}


def test_a_refinement_the_memory_ceiling_cut_short_names_the_ceiling_first(hard):
    """Under a ceiling below what the widest refinement step needs, the ceiling, not the degree, stopped the
    refinement: the warning names it first, at what that step needs, and following it lets the build refine on."""
    x, sims = hard
    options = dict(method="nndescent", max_candidates=5, internal_degree=15)
    _, unlimited = build(x, **options)
    assert "max_index_bytes" not in unlimited[0].message.advice
    need = tm.recall._native._refinement_reach(len(x), K, internal_degree=15, max_candidates=5, dim=x.shape[1],
                                               num_threads=1)["refinement_bytes"]
    limited, (warning,) = build(x, max_index_bytes=need - 1, **options)
    assert list(warning.message.advice) == ["max_index_bytes", "internal_degree", "max_candidates"]
    assert warning.message.advice["max_index_bytes"] == need
    assert "max_index_bytes (now " in str(warning.message)
    followed, _ = build(x, **{**options, "max_index_bytes": need})
    assert true_recall(followed, sims) > true_recall(limited, sims)


@pytest.mark.parametrize("data", ["easy", "hard"])
@pytest.mark.parametrize("options", [dict(method="nndescent", max_candidates=6, internal_degree=15),
                                     dict(method="hnsw", M=6, ef_construction=24, ef_search=15)])
def test_interval_holds_the_true_recall(request, data, options):
    x, sims = request.getfixturevalue(data)
    graph, _ = build(x, target_recall=0.01, **options)  # estimated, never refined
    low, high = graph.recall_interval
    assert low <= graph.recall_estimate <= high and high - low < 0.1
    assert_interval_holds(true_recall(graph, sims), (low, high))


def test_sparse_hnsw_estimates_and_refines(easy):
    x, sims = easy
    matrix = block_csr(sp.csr_matrix(np.maximum(x, 0)))
    dense = np.maximum(x, 0)
    narrow = dict(method="hnsw", M=4, ef_construction=16, ef_search=15, num_threads=1)
    graph = tm.build_knn_graph(matrix, K, target_recall=0.01, **narrow)
    with pytest.warns(tm.RecallWarning, match="below target_recall=0.999"):
        refined = tm.build_knn_graph(matrix, K, target_recall=0.999, **narrow)
    truth = cosine_matrix(dense)
    low, high = graph.recall_interval
    assert_interval_holds(true_recall(graph, truth), (low, high))
    assert refined.recall_estimate >= graph.recall_estimate
    exact = tm.build_knn_graph(matrix, K, method="brute")
    assert exact.recall_estimate is None and exact.recall_target is None


def test_adaptive_build_is_the_same_for_any_thread_count(hard):
    x, _ = hard
    options = dict(method="nndescent", max_candidates=10, random_seed=7)
    graphs = [build(x, num_threads=t, **options)[0] for t in (1, 2, 3)]
    unrefined = build(x, num_threads=1, target_recall=None, **options)[0]
    assert not np.array_equal(graphs[0].ids, unrefined.ids)  # the refinement did run
    for graph in graphs[1:]:
        np.testing.assert_array_equal(graph.ids, graphs[0].ids)
        np.testing.assert_array_equal(graph.similarities.view(np.uint32), graphs[0].similarities.view(np.uint32))
        assert (graph.recall_estimate, graph.recall_interval) == (graphs[0].recall_estimate,
                                                                  graphs[0].recall_interval)


@pytest.mark.parametrize("method", ["nndescent", "hnsw"])
def test_none_turns_the_estimate_off(hard, method):
    x, _ = hard
    narrow = dict(max_candidates=5, internal_degree=15) if method == "nndescent" else dict(M=4, ef_search=15)
    off, caught = build(x, method=method, target_recall=None, num_threads=1, **narrow)
    assert not caught and off.recall_estimate is None and off.recall_interval is None and off.recall_target is None
    if method == "nndescent":
        # A target already met changes nothing: the graph is the one built without it.
        met, _ = build(x, method=method, target_recall=0.01, num_threads=1, **narrow)
        np.testing.assert_array_equal(met.ids, off.ids)
        assert met.recall_target == 0.01


@pytest.mark.parametrize("bad", [0.0, -0.5, 1.5, float("nan"), True, "0.9"])
def test_target_outside_the_unit_interval_is_refused(bad):
    x = np.eye(4, dtype=np.float32)
    with pytest.raises(ValueError, match="target_recall must lie in"):
        tm.build_knn_graph_dense(x, 2, target_recall=bad)
    with pytest.raises(ValueError, match="target_recall must be None or a number"):
        tm.CosineKNNTransformer(target_recall=bad).fit_transform(x)
    index = tm.HnswIndex(4, 4)
    index.add_dense(x)
    for call in (lambda: index.query_dense(x, 2, target_recall=bad),
                 lambda: index.query_csr(block_csr(x), 2, target_recall=bad)):
        with pytest.raises(ValueError, match="target_recall must"):
            call()


def test_estimate_survives_pickling(easy):
    graph, _ = build(easy[0][:500], method="hnsw")
    twin = pickle.loads(pickle.dumps(graph))
    assert (twin.recall_estimate, twin.recall_interval, twin.recall_target) == (
        graph.recall_estimate, graph.recall_interval, graph.recall_target)
    ids, sims = graph.ids, graph.similarities
    base = (graph.k, ids.tobytes(), sims.tobytes(), None)
    with pytest.raises(ValueError, match="does not hold the estimate"):
        tm.KnnGraph.__new__(tm.KnnGraph).__setstate__(base + (0.9, (0.95, 0.99), 0.97))
    with pytest.raises(ValueError, match="come together"):
        tm.KnnGraph.__new__(tm.KnnGraph).__setstate__(base + (0.9, None, 0.97))


@pytest.mark.parametrize("algorithm, options", [("nndescent", {}), ("hnsw", dict(M=4, ef_construction=16)),
                                                ("brute", {})])
def test_transformer_exposes_the_estimate(hard, algorithm, options):
    x, sims = hard
    x = x[:1500]
    model = tm.CosineKNNTransformer(n_neighbors=K, mode="connectivity", algorithm=algorithm, n_jobs=1, **options)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.fit_transform(x)
    low, high = model.recall_interval_
    if algorithm == "brute":
        assert model.recall_estimate_ == 1.0 and (low, high) == (1.0, 1.0)
    else:
        assert low <= model.recall_estimate_ <= high
        missed = [w for w in caught if issubclass(w.category, tm.RecallWarning)]
        assert bool(missed) == (low < TARGET)
        assert all(w.filename == __file__ for w in missed)
    if algorithm == "hnsw":
        assert "ef=auto" in repr(model.hnsw_index_)  # the refinement's breadth is not kept for transform
    off = tm.CosineKNNTransformer(n_neighbors=K, algorithm=algorithm, n_jobs=1, target_recall=None, **options)
    off.fit_transform(x)
    assert off.recall_estimate_ is None and off.recall_interval_ is None
    assert tm.CosineKNNTransformer(algorithm=algorithm).fit(x).recall_estimate_ is None


def _tied_rows(metric):
    """Integer rows in groups of 30 that tie exactly under `metric` without being equal, every value exact in
    float32: multiples by powers of two under cosine, affine copies (2^j x + b, b an integer) under correlation."""
    rng = np.random.default_rng(5)
    base = rng.integers(-5, 6, size=(100, 20)).astype(np.float64)
    j = np.arange(30)
    scale = 2.0 ** (j - 15 if metric == "cosine" else j % 8 - 3)
    shift = (j - 15) if metric == "correlation" else np.zeros(30)
    return (base[:, None, :] * scale[None, :, None] + shift[None, :, None]).reshape(-1, 20).astype(np.float32)


@pytest.mark.parametrize("metric", ["cosine", "correlation"])
@pytest.mark.parametrize("method", ["nndescent", "hnsw"])
def test_rows_that_tie_under_the_metric_are_all_neighbours(metric, method):
    # Rounding in double puts tied values a few ulps apart; none of them is a miss.
    x = _tied_rows(metric)
    graph, caught = build(x, method=method, metric=metric)
    truth = tie_aware_recall(graph.ids, 1.0 - metric_distances(x, metric=metric), K, exclude=np.arange(len(x)),
                             tol=1e-6).mean()
    assert truth == 1.0
    assert graph.recall_estimate == 1.0 and not caught


def test_a_perfect_graph_meets_a_target_of_one():
    # Every sampled row perfect: no sample shows more, so any target in (0, 1] is met.
    x = clustered_rows(3000, 20, 3, spread=0.4)
    graph, caught = build(x[:2000], method="nndescent", target_recall=1.0)  # compares every pair
    assert graph.recall_estimate == 1.0 and graph.recall_interval[0] < 1.0
    assert not caught


def test_estimate_stays_linear_on_rows_far_from_the_origin():
    # Un-centred rows once made the reference's float screen admit every row, and the estimate then took two
    # minutes here (quadratic in the rows); the build itself takes a few seconds.
    result = run_python("""
        import json, numpy as np, trelk_matrix as tm
        rng = np.random.default_rng(0)
        centres = 3 * rng.standard_normal((40, 50))
        x = (centres[rng.integers(0, 40, 20000)] + rng.standard_normal((20000, 50)) + 1000).astype(np.float32)
        graph = tm.build_knn_graph_dense(x, 15, method="nndescent", metric="euclidean", target_recall=0.01)
        print(json.dumps(graph.recall_estimate))
    """, timeout=60)
    assert result > 0.9


@pytest.mark.parametrize("transformer, options", [
    (tm.KNNTransformer, dict(algorithm="nndescent", max_candidates=6)),
    (tm.CosineKNNTransformer, dict(algorithm="nndescent", max_candidates=6)),
    (tm.KNNTransformer, dict(algorithm="hnsw", M=4, ef_construction=16)),
], ids=["nndescent", "cosine-nndescent", "hnsw"])
def test_the_transformers_advice_names_its_own_parameters_and_following_it_helps(hard, transformer, options):
    x = hard[0]
    metric = "cosine" if transformer is tm.CosineKNNTransformer else "euclidean"
    sample = np.arange(0, len(x), 10)
    truth = -metric_distances(x[sample], x, metric)

    def fit(**params):
        model = transformer(n_neighbors=K, n_jobs=2, **params)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            graph = model.fit_transform(x)
        ids = graph.indices.reshape(len(x), K + 1)[:, 1:]
        recall = tie_aware_recall(ids[sample], truth, K, exclude=sample, tol=1e-6).mean()
        return model, recall, [w for w in caught if issubclass(w.category, tm.RecallWarning)]

    model, recall, caught = fit(**options)
    (warning,) = caught
    assert warning.filename == __file__
    advice = warning.message.advice
    # Each parameter named is one the transformer takes, with the value it has now and one to try.
    assert advice and set(advice) <= set(model.get_params())
    for name, value in advice.items():
        assert f"{name} (now " in str(warning.message) and f"try {name}={value})" in str(warning.message)
        assert value > (getattr(model, name) or 0)
    followed, better, still = fit(**{**options, **advice})
    assert better > recall
    assert not still or followed.recall_interval_[0] > model.recall_interval_[0]


def test_knn_graphs_advice_names_its_own_keywords(hard):
    x = hard[0]
    with pytest.warns(tm.RecallWarning) as caught:
        tm.knn_graph(x, K, algorithm="nndescent", max_candidates=6, num_threads=2)
    (warning,) = caught
    assert warning.filename == __file__
    advice = warning.message.advice
    assert set(advice) == {"internal_degree", "max_candidates"}
    followed = tm.knn_graph(x, K, algorithm="nndescent", num_threads=2, target_recall=None, **advice)
    unrefined = tm.knn_graph(x, K, algorithm="nndescent", max_candidates=6, num_threads=2, target_recall=None)
    truth = -metric_distances(x[::10], x, "euclidean")
    recalls = [tie_aware_recall(g.ids[::10], truth, K, exclude=np.arange(0, len(x), 10), tol=1e-6).mean()
               for g in (unrefined, followed)]
    assert recalls[1] > recalls[0]


# ---- queries of new rows against a fitted index ---------------------------------------


def fitted_index(rows, *, metric="cosine", **options):
    index = tm.HnswIndex(rows.shape[1], len(rows), metric=metric, num_threads=1, **options)
    index.add_dense(rows)
    return index


def query(index, queries, *, sparse=False, **options):
    """The index's answer to `queries` (as a BlockCSR when `sparse`) and the RecallWarnings it raised."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if sparse:
            graph = index.query_csr(block_csr(queries), K, **options)
        else:
            graph = index.query_dense(queries, K, **options)
    return graph, [w for w in caught if issubclass(w.category, tm.RecallWarning)]


def query_recall(graph, queries, rows, metric):
    """The true recall@K of a query's answer, by float64 brute force over the indexed rows."""
    return tie_aware_recall(graph.ids, -metric_distances(queries, rows, metric), K, tol=1e-5).mean()


HELD_OUT = 500  # new rows: more than the estimate's sample, so the estimate has an interval
NARROW = dict(M=4, ef_construction=16, ef_search=15)


@pytest.mark.parametrize("metric", ["cosine", "euclidean", "correlation"])
@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csr"])
@pytest.mark.parametrize("target", [0.01, 0.95, 1.0])
def test_query_estimate_holds_and_target_is_met_or_announced(hard, metric, sparse, target):
    x = np.maximum(hard[0], 0) if sparse else hard[0]  # a sparse matrix with structure of its own
    rows, queries = x[:-HELD_OUT], x[-HELD_OUT:]
    index = fitted_index(rows, metric=metric, **NARROW)
    graph, caught = query(index, queries, sparse=sparse, target_recall=target)
    low, high = graph.recall_interval
    assert graph.recall_target == target and low <= graph.recall_estimate <= high and high - low < 0.1
    recall = query_recall(graph, queries, rows, metric)
    assert_interval_holds(recall, (low, high))
    if caught:
        (warning,) = caught
        assert warning.filename == __file__  # the caller's line, not the package's
        assert low < target and set(warning.message.advice) == {"set_ef", "M"}
        assert f"below target_recall={target:g}" in str(warning.message) and "set_ef (now 16" in str(warning.message)
    else:
        assert recall >= target and low >= target
    assert "ef=15 " in repr(index)  # the stored breadth is the caller's


def test_query_target_raises_recall_the_defaults_miss():
    # Narrow links over clustered rows: the plain query misses many neighbours of the new rows.
    rows, centres = clustered_rows(3000, 30, 5, spread=0.4, with_centres=True)
    queries = clustered_rows(HELD_OUT, 30, 6, spread=0.4, centres=centres)
    index = fitted_index(rows, M=4, ef_construction=16)
    plain, _ = query(index, queries)
    refined, caught = query(index, queries, target_recall=0.93)
    assert query_recall(plain, queries, rows, "cosine") < 0.9
    assert not caught and query_recall(refined, queries, rows, "cosine") >= 0.93
    assert plain.recall_estimate is None and "ef=auto" in repr(index)


def test_query_without_target_is_the_plain_query(hard):
    rows, queries = hard[0][:-HELD_OUT], hard[0][-HELD_OUT:]
    index = fitted_index(rows, **NARROW)
    plain = index.query_dense(queries, K)
    for graph in (index.query_dense(queries, K, target_recall=None), query(index, queries, target_recall=0.01)[0]):
        np.testing.assert_array_equal(graph.ids, plain.ids)
        np.testing.assert_array_equal(graph.similarities.view(np.uint32), plain.similarities.view(np.uint32))
    assert (plain.recall_estimate, plain.recall_interval, plain.recall_target) == (None, None, None)


def test_a_graph_a_little_above_the_target_is_not_refined_for_want_of_evidence():
    """First lists just above the target: on 256 rows the interval reaches below it, so the sample grows (its
    interval narrows) instead of the build widening lists that already meet the target."""
    rng = np.random.default_rng(14)
    x = (rng.standard_normal((6000, 12)) * np.linspace(1, 0.3, 12)).astype(np.float32)
    options = dict(method="nndescent", internal_degree=10, max_candidates=10, metric="euclidean")
    first, _ = build(x, target_recall=None, **options)
    graph, caught = build(x, **options)
    recall = tie_aware_recall(graph.ids, -metric_distances(x, metric="euclidean"), K, exclude=np.arange(len(x)),
                              tol=1e-6).mean()
    low, high = graph.recall_interval
    assert TARGET <= recall < 0.98 and not caught
    assert_interval_holds(recall, graph.recall_interval)
    assert low >= TARGET
    np.testing.assert_array_equal(graph.ids, first.ids)
