"""The sharded reference index: built on workers, saved as file pairs plus a
manifest, loaded lazily, queried with global labels; damaged, missing or
swapped shards are refused."""

import hashlib
import json
import os
import shutil
import threading
import zlib

import numpy as np
import pytest
import scipy.sparse as sp

from references import clustered_rows, exact_neighbours, metric_distances, recall, tie_aware_recall

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
tmd = pytest.importorskip("trelk_matrix.dask")

pytestmark = pytest.mark.timeout(300)

CHUNKS = (400, 400, 0, 400, 300)  # the empty chunk adds no shard and no labels


@pytest.fixture(scope="module")
def data():
    points, centres = clustered_rows(sum(CHUNKS), 24, seed=1, with_centres=True)
    queries = clustered_rows(300, 24, seed=2, centres=centres)
    return points, queries


@pytest.fixture(scope="module")
def built(data, dask_client, tmp_path_factory):
    folder = tmp_path_factory.mktemp("sharded")
    index = tmd.build_sharded_index(da.from_array(data[0], chunks=(CHUNKS, (24,))), folder, ef_construction=100)
    return folder, index


def test_build_query_and_round_trip(data, built):
    points, queries = data
    folder, index = built
    manifest = json.loads((folder / "manifest.json").read_text())
    ranges = [(s["label_begin"], s["label_end"]) for s in manifest["shards"]]
    assert ranges == [(0, 400), (400, 800), (800, 1200), (1200, 1500)]
    assert manifest["dim"] == 24 and manifest["n_rows"] == 1500 and len(index) == 1500
    listed = set()
    for shard in manifest["shards"]:
        payload = (folder / shard["file"]).read_bytes()
        assert shard["payload_crc32"] == zlib.crc32(payload) and shard["payload_bytes"] == len(payload)
        assert shard["payload_sha256"] == hashlib.sha256(payload).hexdigest()
        assert shard["meta_sha256"] == hashlib.sha256((folder / (shard["file"] + ".meta")).read_bytes()).hexdigest()
        listed |= {shard["file"], shard["file"] + ".meta"}
    assert set(os.listdir(folder)) == listed | {"manifest.json"}

    k = 10
    query_rows = da.from_array(queries, chunks=((120, 180), (24,)))
    ids, sims, got_k = index.query(query_rows, k).to_numpy()
    ids, sims = ids.reshape(-1, k), sims.reshape(-1, k)
    assert got_k == k
    assert recall(ids, exact_neighbours(queries, k, points)[0]).mean() >= 0.95
    assert np.all(np.diff(sims, axis=1) <= 0)

    # Indexed rows find themselves under their global labels, in every shard.
    own = [0, 399, 400, 1199, 1200, 1499]
    self_ids, self_sims, _ = index.query(points[own], 3).to_numpy()
    np.testing.assert_array_equal(self_ids.reshape(-1, 3)[:, 0], own)
    np.testing.assert_allclose(self_sims.reshape(-1, 3)[:, 0], 1.0, atol=1e-5)

    reopened = tmd.load_sharded_index(folder)
    again_ids, again_sims, _ = reopened.query(query_rows, k).to_numpy()
    np.testing.assert_array_equal(again_ids.reshape(-1, k), ids)
    np.testing.assert_array_equal(again_sims.reshape(-1, k), sims)


def test_csr_chunks_and_local_schedulers(data, tmp_path):
    points, queries = data
    sparse_points = sp.csr_matrix(np.where(np.abs(points) > 0.5, points, 0.0))
    rows = da.from_array(sparse_points, chunks=((700, 800), (24,)), asarray=False)
    index = tmd.build_sharded_index(rows, tmp_path, scheduler="threads")
    k = 10
    ids, _, _ = index.query(sp.csr_matrix(queries), k, chunk_rows=100, scheduler="sync").to_numpy()
    dense = sparse_points.toarray()
    assert recall(ids.reshape(-1, k), exact_neighbours(queries, k, dense)[0]).mean() >= 0.95
    with pytest.raises(ValueError, match="columns but the index has dim 24"):
        index.query(queries[:, :5], k, scheduler="sync")


def _flip_payload_byte(folder, manifest):
    path = folder / manifest["shards"][1]["file"]
    raw = bytearray(path.read_bytes())
    raw[len(raw) // 2] ^= 0x40
    path.write_bytes(bytes(raw))


def _flip_and_rewrite_manifest(folder, manifest):
    """The manifest agrees with the damaged payload: the pair's own CRC-32 in
    the validated loader is what refuses it."""
    _flip_payload_byte(folder, manifest)
    shard = manifest["shards"][1]
    shard["payload_sha256"] = hashlib.sha256((folder / shard["file"]).read_bytes()).hexdigest()
    (folder / "manifest.json").write_text(json.dumps(manifest))


def _swap_shards(folder, manifest):
    a, b = manifest["shards"][0]["file"], manifest["shards"][1]["file"]
    for suffix in ("", ".meta"):
        shutil.copyfile(folder / (a + suffix), folder / (b + suffix))


def _truncate_payload(folder, manifest):
    path = folder / manifest["shards"][2]["file"]
    path.write_bytes(path.read_bytes()[:-100])


def _bad_label_range(folder, manifest):
    manifest["shards"][2]["label_begin"] += 1
    (folder / "manifest.json").write_text(json.dumps(manifest))


def _edit_manifest(change):
    def spoil(folder, manifest):
        change(manifest)
        (folder / "manifest.json").write_text(json.dumps(manifest))
    return spoil


def _list_shard_twice(manifest):
    manifest["shards"][1].update({key: manifest["shards"][0][key] for key in manifest["shards"][0]
                                  if not key.startswith("label") and key != "size"})


def _float_labels(manifest):
    for shard in manifest["shards"]:
        shard["label_begin"], shard["label_end"] = float(shard["label_begin"]), float(shard["label_end"])


DAMAGE = {
    "flipped payload byte": (_flip_payload_byte, "does not match its sha256"),
    "checksum caught by the loader": (_flip_and_rewrite_manifest, "fails its checksum"),
    "shard swapped for another": (_swap_shards, "does not match its sha256|bytes, the manifest says"),
    "truncated payload": (_truncate_payload, "bytes, the manifest says"),
    "missing sidecar": (lambda f, m: os.unlink(f / (m["shards"][3]["file"] + ".meta")), r"\.meta' is missing"),
    "missing payload": (lambda f, m: os.unlink(f / m["shards"][0]["file"]), "hnsw' is missing"),
    "missing manifest": (lambda f, m: os.unlink(f / "manifest.json"), "no manifest.json"),
    "manifest not JSON": (lambda f, m: (f / "manifest.json").write_text("{"), "not JSON"),
    "inconsistent label ranges": (_bad_label_range, "inconsistent label range"),
    "dim disagreeing with the shards": (_edit_manifest(lambda m: m.update(dim=25)), "has dim 24, the manifest says 25"),
    "a shard file listed twice": (_edit_manifest(_list_shard_twice), "shard 1 of manifest.json repeats the file"),
    "float label numbers": (_edit_manifest(_float_labels),
                            "shard 0: label_begin must be a non-negative integer, got 0.0"),
    "a size written as a string": (
        _edit_manifest(lambda m: m["shards"][2].update(meta_bytes=str(m["shards"][2]["meta_bytes"]))),
        "shard 2: meta_bytes must be a non-negative integer, got '"),
    "a parameter of the wrong type": (
        _edit_manifest(lambda m: m["parameters"].update(use_trelk_space="yes")),
        "parameters: use_trelk_space must be true or false, got 'yes'"),
}


@pytest.mark.parametrize("damage", list(DAMAGE))
def test_damaged_or_missing_shards_are_refused_at_load(built, tmp_path, damage):
    folder = tmp_path / "copy"
    shutil.copytree(built[0], folder)
    manifest = json.loads((folder / "manifest.json").read_text())
    spoil, message = DAMAGE[damage]
    spoil(folder, manifest)
    with pytest.raises(RuntimeError, match="load_sharded_index: .*(" + message + ")"):
        tmd.load_sharded_index(folder, scheduler="sync")


def test_damage_after_a_lazy_open_is_refused_by_the_query(built, data, tmp_path):
    folder = tmp_path / "copy"
    shutil.copytree(built[0], folder)
    index = tmd.load_sharded_index(folder, verify=False)
    _flip_payload_byte(folder, json.loads((folder / "manifest.json").read_text()))
    with pytest.raises(RuntimeError, match="does not match its sha256"):
        index.query(data[1][:5], 3, scheduler="sync")


@pytest.mark.parametrize("convert", [
    sp.coo_matrix, sp.csc_matrix, sp.bsr_matrix, sp.dia_matrix, sp.lil_matrix, sp.dok_matrix, sp.csr_array,
    sp.coo_array, lambda x: x.astype(np.float64),
], ids=["coo", "csc", "bsr", "dia", "lil", "dok", "csr_array", "coo_array", "float64"])
def test_query_accepts_every_sparse_format_and_dense_arrays(data, built, convert):
    own = [0, 399, 400, 1199, 1200, 1499]
    ids, sims, _ = built[1].query(convert(data[0][own]), 3, scheduler="sync").to_numpy()
    np.testing.assert_array_equal(ids.reshape(-1, 3)[:, 0], own)
    np.testing.assert_allclose(sims.reshape(-1, 3)[:, 0], 1.0, atol=1e-5)


@pytest.mark.parametrize("bad", [[[1.0] * 24], "rows", None])
def test_query_refuses_what_is_not_an_array(built, bad):
    with pytest.raises(TypeError, match="X must be a NumPy array, a SciPy sparse matrix or a dask.array.Array, got"):
        built[1].query(bad, 3, scheduler="sync")


def _users_files(folder):
    """A user's own saved index under a shard-like name, a file of an older
    naming and a note: a build never removes them."""
    from trelk_matrix import HnswIndex
    index = HnswIndex(4, 3)
    index.add_dense(np.eye(3, 4, dtype=np.float32))
    index.save_index(str(folder / "shard-A.hnsw"))
    (folder / "shard-00001-0123456789ab.hnsw").write_bytes(b"mine")
    (folder / "notes.txt").write_text("keep")
    return {"shard-A.hnsw", "shard-A.hnsw.meta", "shard-00001-0123456789ab.hnsw", "notes.txt"}


def _listed(folder):
    manifest = json.loads((folder / "manifest.json").read_text())
    return {name for shard in manifest["shards"] for name in (shard["file"], shard["file"] + ".meta")}


def test_builds_remove_only_the_shards_they_or_the_manifest_made(data, tmp_path):
    points = data[0][:300]
    mine = _users_files(tmp_path)
    tmd.build_sharded_index(da.from_array(points, chunks=(100, 24)), tmp_path, scheduler="sync")
    first = _listed(tmp_path)
    assert set(os.listdir(tmp_path)) == mine | first | {"manifest.json"}

    def failing(x):
        raise ArithmeticError("a worker failed")
    # Shard 0 is saved before shard 1 fails: its files go with the failed build.
    broken = da.concatenate([da.from_array(points[:100], chunks=(100, 24)),
                             da.from_delayed(dask.delayed(failing)(points[100:]), (200, 24), np.float32)])
    with pytest.raises(ArithmeticError):
        tmd.build_sharded_index(broken, tmp_path, scheduler="sync")
    assert set(os.listdir(tmp_path)) == mine | first | {"manifest.json"}

    index = tmd.build_sharded_index(da.from_array(points[::-1], chunks=(150, 24)), tmp_path, scheduler="sync")
    second = _listed(tmp_path)
    assert not first & second and set(os.listdir(tmp_path)) == mine | second | {"manifest.json"}
    ids, _, _ = index.query(points[:2], 1, scheduler="sync").to_numpy()
    assert ids.tolist() == [299, 298]


def test_a_second_build_into_a_folder_being_written_fails_and_the_first_wins(data, tmp_path):
    points = data[0][:200]
    tmd.build_sharded_index(da.from_array(points, chunks=(100, 24)), tmp_path, scheduler="sync")
    started, release, results = threading.Event(), threading.Event(), []

    def held(x):
        started.set()
        release.wait(60)
        return x

    rows = da.from_delayed(dask.delayed(held)(points[::-1]), points.shape, np.float32)
    first = threading.Thread(target=lambda: results.append(tmd.build_sharded_index(rows, tmp_path, scheduler="sync")))
    first.start()
    try:
        assert started.wait(60)
        with pytest.raises(RuntimeError, match="build_sharded_index: .* is being written by process .*lock file"):
            tmd.build_sharded_index(da.from_array(points, chunks=(50, 24)), tmp_path, scheduler="sync")
        during = tmd.load_sharded_index(tmp_path, scheduler="sync")  # the earlier index, whole
        assert during.query(points[:1], 1, scheduler="sync").to_numpy()[0].tolist() == [0]
    finally:
        release.set()
        first.join(60)
    after = tmd.load_sharded_index(tmp_path, scheduler="sync")
    assert after.query(points[:1], 1, scheduler="sync").to_numpy()[0].tolist() == [199]
    assert results[0].query(points[:1], 1, scheduler="sync").to_numpy()[0].tolist() == [199]
    assert set(os.listdir(tmp_path)) == _listed(tmp_path) | {"manifest.json"}


@pytest.mark.parametrize("metric", ["cosine", "euclidean", "sqeuclidean", "correlation", "inner_product"])
def test_shards_answer_in_the_metric_their_manifest_records(data, tmp_path, metric):
    points, queries = data
    points, queries = points + np.float32(0.5), queries + np.float32(0.5)  # correlation and cosine then differ
    index = tmd.build_sharded_index(da.from_array(points, chunks=((700, 800), (24,))), tmp_path, metric=metric,
                                    scheduler="threads")
    manifest = json.loads((tmp_path / "manifest.json").read_text())
    if metric == "cosine":  # the manifest every earlier reader reads
        assert manifest["format_version"] == 1
        assert sorted(manifest["parameters"]) == ["M", "ef_construction", "ef_search", "use_trelk_space"]
    else:  # one an earlier reader refuses, as its version is not 1
        assert manifest["format_version"] == 2 and manifest["parameters"]["metric"] == metric
    k = 10
    for opened in (index, tmd.load_sharded_index(tmp_path, scheduler="threads")):
        assert opened.metric == metric
        assert repr(opened) == f"<ShardedIndex {str(tmp_path)!r} dim=24 size=1500 shards=2 metric='{metric}'>"
        graph = opened.query(queries, k, chunk_rows=150, scheduler="sync")
        assert graph.metric == metric
        ids = graph.to_numpy()[0].reshape(-1, k)
        truth = metric_distances(queries, points, metric)
        assert tie_aware_recall(ids, -truth, k).mean() >= 0.97
        np.testing.assert_allclose(graph.distances, np.take_along_axis(truth, ids, axis=1), rtol=1e-5, atol=1e-5)


def test_manifest_metric_must_be_known_and_match_the_shards(data, tmp_path):
    points = data[0][:600]
    tmd.build_sharded_index(da.from_array(points, chunks=((300, 300), (24,))), tmp_path, metric="euclidean",
                            scheduler="threads")
    path = tmp_path / "manifest.json"
    manifest = json.loads(path.read_text())
    manifest["parameters"]["metric"] = "manhattan"
    path.write_text(json.dumps(manifest))
    with pytest.raises(RuntimeError, match="parameters: metric must be a metric other than 'cosine'"):
        tmd.load_sharded_index(tmp_path, scheduler="threads")
    manifest["parameters"]["metric"] = "correlation"
    path.write_text(json.dumps(manifest))
    with pytest.raises(RuntimeError, match="is an index under metric 'euclidean', the manifest says 'correlation'"):
        tmd.load_sharded_index(tmp_path, scheduler="threads")
    with pytest.raises(ValueError, match="^unknown metric 'manhattan': the supported metrics are"):
        tmd.build_sharded_index(points, tmp_path / "other", metric="manhattan")
