"""The sharded reference index: built on workers, saved as file pairs plus a
manifest, loaded lazily, queried with global labels; damaged, missing or
swapped shards are refused."""

import hashlib
import json
import os
import shutil
import zlib

import numpy as np
import pytest
import scipy.sparse as sp

da = pytest.importorskip("dask.array")
tmd = pytest.importorskip("trelk_matrix.dask")

pytestmark = pytest.mark.timeout(300)

CHUNKS = (400, 400, 0, 400, 300)  # the empty chunk adds no shard and no labels


def clustered(n, dim, seed, centers=None):
    rng = np.random.default_rng(seed)
    if centers is None:
        centers = rng.normal(size=(20, dim))
    rows = centers[rng.integers(0, len(centers), n)] + 0.3 * rng.normal(size=(n, dim))
    return rows.astype(np.float32), centers


def exact_neighbours(points, queries, k):
    """float64 cosine ranking, ties by lower label."""
    p = points.astype(np.float64)
    q = queries.astype(np.float64)
    s = (q / np.linalg.norm(q, axis=1)[:, None]) @ (p / np.linalg.norm(p, axis=1)[:, None]).T
    labels = np.broadcast_to(np.arange(p.shape[0]), s.shape)
    return np.lexsort((labels, -s), axis=1)[:, :k]


def recall(found, exact):
    return np.mean([len(set(a) & set(b)) / len(b) for a, b in zip(found, exact)])


@pytest.fixture(scope="module")
def data():
    points, centers = clustered(sum(CHUNKS), 24, seed=1)
    queries, _ = clustered(300, 24, seed=2, centers=centers)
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
    assert recall(ids, exact_neighbours(points, queries, k)) >= 0.95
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
    assert recall(ids.reshape(-1, k), exact_neighbours(dense, queries, k)) >= 0.95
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
