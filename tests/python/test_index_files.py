import os
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

import trelk_matrix as tm
from conftest import graph_arrays

DIM = 12


@pytest.fixture(scope="module")
def vectors():
    return np.random.default_rng(4).standard_normal((800, DIM)).astype(np.float32)


@pytest.fixture
def saved(tmp_path, vectors):
    """A saved index with labels; returns (index, payload path)."""
    index = tm.HnswIndex(DIM, 1000, ef_search=40)
    index.add_dense(vectors)
    index.set_labels([f"cell-{i}" for i in range(len(vectors))])
    path = str(tmp_path / "atlas.hnsw")
    index.save_index(path)
    return index, path


def expected_payload_size(n, dim, M, levels):
    record = (2 * M * 4 + 4) + dim * 4 + 8
    return 96 + n * record + sum(4 + lvl * (M * 4 + 4) for lvl in levels)


@pytest.mark.parametrize("use_trelk_space", [True, False])
def test_round_trip_answers_the_same(saved, vectors, use_trelk_space):
    index, path = saved
    loaded = tm.HnswIndex.load_index(path, use_trelk_space=use_trelk_space)
    assert (len(loaded), loaded.dim, loaded.capacity) == (800, DIM, 1000)
    assert loaded.labels == index.labels
    queries = vectors[:100] + 0.01
    if use_trelk_space:
        for a, b in zip(graph_arrays(index.query_dense(queries, 10, num_threads=1)),
                        graph_arrays(loaded.query_dense(queries, 10, num_threads=1))):
            np.testing.assert_array_equal(a, b)
    else:
        ids_a, _ = graph_arrays(index.query_dense(queries, 10, num_threads=1))
        ids_b, _ = graph_arrays(loaded.query_dense(queries, 10, num_threads=1))
        assert np.mean(ids_a == ids_b) > 0.95
    fresh = np.random.default_rng(99).standard_normal((5, DIM)).astype(np.float32)
    loaded.add_dense(fresh)  # a loaded index keeps growing with fresh labels
    assert graph_arrays(loaded.query_dense(fresh, 1))[0][:, 0].tolist() == [800, 801, 802, 803, 804]


def test_files_have_the_documented_layout(saved):
    _, path = saved
    payload = open(path, "rb").read()
    meta = open(path + ".meta", "rb").read()
    assert meta[:8] == b"VUZODEZU"
    (version, dim, n, cap, M, efc, efs, metric, normalized, size, crc, tag, n_labels) = struct.unpack_from(
        "<IIQQIIIIIQIIQ", meta, 8)
    assert (version, dim, n, cap, M, efc, efs, metric, normalized, tag, n_labels) == (
        1, DIM, 800, 1000, 16, 200, 40, 0, 1, 0, 800)
    assert size == len(payload) and crc == zlib.crc32(payload)
    assert meta[76:92] == bytes(16)
    assert struct.unpack_from("<Q", meta, 92)[0] == len("cell-0") and meta[100:106] == b"cell-0"
    # Element levels from the payload's link blocks give the documented size.
    record = (2 * 16 * 4 + 4) + DIM * 4 + 8
    offset, levels = 96 + 800 * record, []
    for _ in range(800):
        block = struct.unpack_from("<I", payload, offset)[0]
        levels.append(block // (16 * 4 + 4))
        offset += 4 + block
    assert len(payload) == expected_payload_size(800, DIM, 16, levels)


def test_empty_index_pair_loads_and_accepts_insertions(tmp_path, vectors):
    path = str(tmp_path / "empty.hnsw")
    tm.HnswIndex(DIM, 10).save_index(path)
    assert os.path.getsize(path) == 96 and os.path.getsize(path + ".meta") == 92
    loaded = tm.HnswIndex.load_index(path)
    assert len(loaded) == 0 and loaded.labels == []
    loaded.add_dense(vectors[:3])
    assert len(loaded) == 3


def test_breadth_is_restored_or_replaced(saved, tmp_path):
    _, path = saved
    assert struct.unpack_from("<I", open(path + ".meta", "rb").read(), 40)[0] == 40
    replaced = tm.HnswIndex.load_index(path, ef_search=99)
    second = str(tmp_path / "second.hnsw")
    replaced.save_index(second)
    assert struct.unpack_from("<I", open(second + ".meta", "rb").read(), 40)[0] == 99
    with pytest.raises(ValueError, match="ef_search 4294967296 exceeds"):
        tm.HnswIndex.load_index(path, ef_search=2**32)


def patch(path, offset, fmt, value):
    data = bytearray(open(path, "rb").read())
    struct.pack_into(fmt, data, offset, value)
    open(path, "wb").write(bytes(data))


@pytest.mark.parametrize("offset, fmt, value, exc, message", [
    (8, "<I", 2, RuntimeError, "index format version 2 is not supported by this build (expected 1)"),
    (12, "<I", 1048577, RuntimeError, "index declares an implausible dimension of 1048577"),
    (24, "<Q", 2**31, ValueError, "HnswIndex: capacity 2147483648 exceeds 2147483647"),
    (24, "<Q", 2**31 - 1, ValueError, "HNSW index would need ~"),
    (16, "<Q", 801, RuntimeError, "index metadata and payload disagree on size (metadata: 801/1000, payload: "
                                  "800/1000)"),
    (60, "<I", 0, RuntimeError, "fails its checksum: it is a whole index payload of the shape"),
    (68, "<Q", 3, RuntimeError, "index carries 3 labels for 800 elements"),
])
def test_loader_refusals_map_to_python_exceptions(saved, offset, fmt, value, exc, message):
    _, path = saved
    patch(path + ".meta", offset, fmt, value)
    with pytest.raises(exc) as info:
        tm.HnswIndex.load_index(path)
    assert message in str(info.value)


def test_payload_without_sidecar_never_loads(saved):
    _, path = saved
    os.remove(path + ".meta")
    with pytest.raises(RuntimeError, match=r"cannot open '.*\.meta'. An index saved by this library is a pair"):
        tm.HnswIndex.load_index(path)


def test_truncated_payload_with_and_without_verification(saved):
    _, path = saved
    data = open(path, "rb").read()
    open(path, "wb").write(data[:200])
    with pytest.raises(RuntimeError, match=r"is 200 bytes but the metadata says \d+ \(truncated or overwritten\)"):
        tm.HnswIndex.load_index(path)
    with pytest.raises(RuntimeError, match="index payload"):
        tm.HnswIndex.load_index(path, verify_checksum=False)


def test_inconsistent_body_is_refused_without_crashing(saved):
    """A neighbour id beyond the element count, with the checksum kept valid."""
    _, path = saved
    data = bytearray(open(path, "rb").read())
    record = (2 * 16 * 4 + 4) + DIM * 4 + 8
    element = 5
    count = struct.unpack_from("<H", data, 96 + element * record)[0]
    assert count > 0
    struct.pack_into("<I", data, 96 + element * record + 4, 10_000)
    open(path, "wb").write(bytes(data))
    patch(path + ".meta", 60, "<I", zlib.crc32(bytes(data)))
    with pytest.raises(RuntimeError, match="index payload"):
        tm.HnswIndex.load_index(path)


def files_in(folder):
    return sorted(os.listdir(folder))


def test_save_refused_for_stale_labels_keeps_the_old_pair(saved, vectors):
    index, path = saved
    before = (open(path, "rb").read(), open(path + ".meta", "rb").read())
    index.add_dense(vectors[:2])
    with pytest.raises(ValueError) as info:
        index.save_index(path)
    assert str(info.value) == (
        "save_index: the index holds 802 elements but 800 labels; elements were added after set_labels(). Call "
        "set_labels() with one name per element, or with an empty list, before saving.")
    assert (open(path, "rb").read(), open(path + ".meta", "rb").read()) == before


def test_save_blocked_by_a_directory_named_like_the_sidecar(tmp_path, vectors):
    path = str(tmp_path / "x.hnsw")
    os.makedirs(path + ".meta")
    open(os.path.join(path + ".meta", "keep"), "w").close()
    index = tm.HnswIndex(DIM, 10)
    index.add_dense(vectors[:10])
    with pytest.raises(RuntimeError, match=r"cannot write '.*x\.hnsw\.meta'"):
        index.save_index(path)
    assert files_in(tmp_path) == ["x.hnsw.meta"]


def test_save_into_a_missing_directory(tmp_path):
    path = str(tmp_path / "missing" / "x.hnsw")
    with pytest.raises(RuntimeError, match=r"cannot open '.*x\.hnsw' for checksumming"):
        tm.HnswIndex(DIM, 10).save_index(path)
    assert files_in(tmp_path) == []


def test_save_cut_short_by_a_file_size_limit_keeps_the_old_pair(saved):
    _, path = saved
    before = (open(path, "rb").read(), open(path + ".meta", "rb").read())
    code = f"""
import resource, signal, numpy as np, trelk_matrix as tm
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
index = tm.HnswIndex({DIM}, 5000)
index.add_dense(np.random.default_rng(0).standard_normal((5000, {DIM})).astype(np.float32))
resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))
try:
    index.save_index({path!r})
except RuntimeError as e:
    print(e)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert "save_index: wrote 100000 of" in out.stdout, out.stdout + out.stderr
    assert "No .meta was written, so the partial index cannot be loaded by mistake." in out.stdout
    assert (open(path, "rb").read(), open(path + ".meta", "rb").read()) == before
    assert files_in(os.path.dirname(path)) == ["atlas.hnsw", "atlas.hnsw.meta"]
    assert len(tm.HnswIndex.load_index(path)) == 800


def _other_index(folder, *, n=800, dim=DIM, M=16, metric="cosine"):
    """The payload path of another saved index of the given shape, built from other rows."""
    index = tm.HnswIndex(dim, 1000, M=M, metric=metric)
    index.add_dense(np.random.default_rng(7).standard_normal((n, dim)).astype(np.float32))
    path = str(folder / f"other-{n}-{dim}-{M}-{metric}.hnsw")
    index.save_index(path)
    return path


@pytest.mark.parametrize("shape, message", [
    (dict(), "fails its checksum: it is a whole index payload of the shape '{meta}' records, but not the bytes it "
             "records; either the two files do not belong together (another index of that shape) or one of them is "
             "corrupt"),
    (dict(n=700), "index metadata and payload disagree on size (metadata: 800/1000, payload: 700/1000); the two "
                  "files do not belong together"),
    (dict(M=8), "index metadata declares M=16 but the payload was built with M=8; the two files do not belong "
                "together"),
    (dict(dim=6), "index metadata declares dim 12 (48 bytes per vector) but the payload stores 24 bytes per vector; "
                  "the two files do not belong together"),
], ids=["same-shape", "other-size", "other-M", "other-dim"])
def test_a_payload_beside_another_indexs_sidecar_is_said_not_to_belong_to_it(saved, tmp_path, shape, message):
    _, path = saved
    os.replace(_other_index(tmp_path, **shape), path)
    with pytest.raises(RuntimeError) as info:
        tm.HnswIndex.load_index(path)
    assert message.format(meta=path + ".meta") in str(info.value)


@pytest.mark.parametrize("verify_checksum", [True, False])
def test_another_kind_of_file_under_the_payloads_name_is_not_an_index_payload(saved, vectors, verify_checksum):
    _, path = saved
    with open(path, "wb") as f:
        np.save(f, vectors)
    with pytest.raises(RuntimeError, match=r"^index payload '.*atlas\.hnsw' is not an index payload: its header is "
                                           r"not the one hnswlib writes for any graph"):
        tm.HnswIndex.load_index(path, verify_checksum=verify_checksum)


def test_load_index_refuses_another_metric_than_the_one_expected(saved, tmp_path):
    _, path = saved
    assert tm.HnswIndex.load_index(path, metric="cosine").metric == "cosine"
    with pytest.raises(ValueError, match=r"^load_index: '.*atlas\.hnsw' holds an index of metric 'cosine', not "
                                         r"'euclidean' as the call expects; load it without metric= to use it as it"):
        tm.HnswIndex.load_index(path, metric="euclidean")
    euclidean = _other_index(tmp_path, metric="euclidean")
    assert tm.HnswIndex.load_index(euclidean, metric="l2").metric == "euclidean"  # scikit-learn's name for it
    with pytest.raises(ValueError, match="^unknown metric 'manhattan': the supported metrics are"):
        tm.HnswIndex.load_index(euclidean, metric="manhattan")
    loaded = tm.HnswIndex.load_index(euclidean)
    assert repr(loaded).endswith(" metric='euclidean'>")
