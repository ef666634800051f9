"""Pickle and deepcopy of HnswIndex and of a fitted transformer; paths as os.PathLike."""

import copy
import os
import pathlib
import pickle
import struct
import tempfile

import numpy as np
import pytest

import trelk_matrix as tm
from conftest import graph_arrays, random_sparse


@pytest.fixture(scope="module")
def vectors():
    return np.random.default_rng(8).standard_normal((400, 10)).astype(np.float32)


def labelled_index(vectors, **kwargs):
    index = tm.HnswIndex(10, 500, ef_search=33, **kwargs)
    index.add_dense(vectors)
    index.set_labels([f"cell-{i}" for i in range(len(vectors))])
    return index


COPIES = {"pickle": lambda obj: pickle.loads(pickle.dumps(obj)), "deepcopy": copy.deepcopy}


@pytest.mark.parametrize("copy_kind", sorted(COPIES))
@pytest.mark.parametrize("use_trelk_space", [True, False])
def test_index_copy_answers_like_the_original(vectors, copy_kind, use_trelk_space):
    # The kernel is not in the files: a copy made with the other one differs in
    # the last bit of about a third of the similarities.
    index = labelled_index(vectors, M=12, ef_construction=90, use_trelk_space=use_trelk_space)
    twin = COPIES[copy_kind](index)
    assert twin is not index
    assert (len(twin), twin.dim, twin.capacity, twin.labels) == (400, 10, 500, index.labels)
    assert (twin.M, twin.ef_construction, twin.use_trelk_space) == (12, 90, use_trelk_space)
    queries = vectors[:50] + 0.01
    for a, b in zip(graph_arrays(index.query_dense(queries, 8, num_threads=1)),
                    graph_arrays(twin.query_dense(queries, 8, num_threads=1))):
        np.testing.assert_array_equal(a.view(np.uint32), b.view(np.uint32))
    twin.add_dense(vectors[:3])  # the copy is independent and keeps growing
    assert (len(twin), len(index)) == (403, 400)


def test_empty_index_round_trips():
    twin = pickle.loads(pickle.dumps(tm.HnswIndex(3, 7)))
    assert (len(twin), twin.dim, twin.capacity, twin.labels) == (0, 3, 7, [])


def test_the_loading_ceiling_is_the_index_own_size(vectors):
    _, (payload, sidecar, ceiling, _) = labelled_index(vectors, M=8).__reduce__()
    assert ceiling == 500 * (4 * 10 + 8 * 8 + 56)


def _tamper(data, offset, fmt, value):
    data = bytearray(data)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


@pytest.mark.parametrize("change, exc, message", [
    (lambda p, s, c: (p[:-1] + bytes([p[-1] ^ 1]), s, c), RuntimeError, "fails its checksum (corrupt)"),
    (lambda p, s, c: (p[:200], s, c), RuntimeError, "is 200 bytes but the metadata says"),
    (lambda p, s, c: (p, b"NOTANIDX" + s[8:], c), RuntimeError, "is not a trelk_matrix index"),
    (lambda p, s, c: (p, _tamper(s, 24, "<Q", 2**31 - 1), c), ValueError, "HNSW index would need"),
    (lambda p, s, c: (p, s, c - 1), ValueError, "HNSW index would need"),
])
def test_unpickling_runs_every_check_of_the_file_loader(vectors, change, exc, message):
    load, (*args, use_trelk_space) = labelled_index(vectors).__reduce__()
    with pytest.raises(exc, match=message.replace("(", r"\(").replace(")", r"\)")):
        load(*change(*args), use_trelk_space)


def test_temporary_files_are_removed(vectors, monkeypatch, tmp_path):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    pickle.loads(pickle.dumps(labelled_index(vectors)))
    load, (payload, sidecar, ceiling, use_trelk_space) = labelled_index(vectors).__reduce__()
    with pytest.raises(RuntimeError):
        load(payload[:-1], sidecar, ceiling, use_trelk_space)
    assert os.listdir(tmp_path) == []


def test_stale_labels_refuse_to_pickle(vectors):
    index = labelled_index(vectors)
    index.add_dense(vectors[:1])
    with pytest.raises(ValueError, match="^save_index: the index holds 401 elements but 400 labels"):
        pickle.dumps(index)


@pytest.mark.parametrize("as_path", [pathlib.Path, str, os.fsencode], ids=["Path", "str", "bytes"])
def test_paths_accept_os_pathlike(vectors, tmp_path, as_path):
    path = as_path(tmp_path / "atlas.hnsw")
    labelled_index(vectors).save_index(path)
    assert sorted(os.listdir(tmp_path)) == ["atlas.hnsw", "atlas.hnsw.meta"]
    assert tm.HnswIndex.load_index(path).labels[:2] == ["cell-0", "cell-1"]


def test_a_path_with_a_nul_byte_is_refused(vectors):
    with pytest.raises(TypeError):
        tm.HnswIndex(10, 5).save_index("bad\0name")


@pytest.mark.parametrize("algorithm", ["brute", "hnsw"])
@pytest.mark.parametrize("copy_kind", sorted(COPIES))
def test_fitted_transformer_copies_transform_alike(algorithm, copy_kind):
    pytest.importorskip("sklearn")
    x = random_sparse(300, 40, 0.2, 9)
    est = tm.CosineKNNTransformer(n_neighbors=6, algorithm=algorithm).fit(x[:250])
    twin = COPIES[copy_kind](est)
    a, b = est.transform(x[250:]), twin.transform(x[250:])
    np.testing.assert_array_equal(a.indices, b.indices)
    np.testing.assert_array_equal(a.data, b.data)
    assert twin.effective_algorithm_ == algorithm
    assert (twin.hnsw_index_ is None) == (algorithm == "brute")
