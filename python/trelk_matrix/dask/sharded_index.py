"""A reference index split into shards of contiguous labels, one HnswIndex
file pair per shard, built and queried on Dask workers.

Shard s holds the global labels [label_begin, label_end); its own index uses
the local labels 0 .. size - 1, and queries add the shard's label_begin. A
folder holds the pairs and a manifest (written last, atomically) that records
each pair's sizes and checksums, so a pair that is missing, damaged or
swapped for another shard's is refused before it is used. One build at a
time writes a folder (a lock file keeps out a second, which fails), and the
previous index's shards are removed only once the new manifest is in place, so
the folder always holds a loadable index: the previous one or the new one."""

import json
import os
import re
import threading
import uuid
from collections import OrderedDict
from numbers import Integral

import numpy as np
import scipy.sparse as sp

from .. import trelk_matrix_py as _native
from .._sidecar import payload_of_sidecar, sidecar_path
from ._folder_files import file_digest, folder_lock, remove_quietly, write_json_atomically
from ._requires import require
from .row_blocks import as_dask_rows, distributed_client, in_memory_rows, to_block_csr
from ._manifests import COSINE, metric_in, refusal, version_for
from .topk_merge import empty_lists, graph_from_blocks, merge_lists

MANIFEST = "manifest.json"
FORMAT = "trelk_matrix sharded hnsw index"
FORMAT_VERSION = 1
# The version of a manifest whose parameters name the metric (_manifests.version_for).
METRIC_FORMAT_VERSION = 2
BUILD_TASK = "trelk-shard-build"
VERIFY_TASK = "trelk-shard-load"
QUERY_TASK = "trelk-shard-query"
MERGE_TASK = "trelk-shard-merge"
# Loaded shards a worker process keeps; a query touches every shard, so this
# bounds a worker's memory at this many shard indexes.
CACHED_SHARDS = int(os.environ.get("TRELK_DASK_CACHED_SHARDS", "16"))
# A shard's payload as a build names it: the build's id, the shard number and
# the attempt's id. A build removes only names carrying its own id or the id
# of the build its folder's manifest records.
_SHARD_NAME = re.compile(r"shard-(?P<build>[0-9a-f]{12})-[0-9]{5}-[0-9a-f]{12}\.hnsw")


# ---- building ---------------------------------------------------------------


def _build_shard_task(chunk, shard, label_begin, directory, params, build):
    """Builds, saves and fingerprints one shard. Each attempt writes its own
    file names, so a re-run of a lost task never touches the files of an
    attempt whose record the manifest may name."""
    dim = int(chunk.shape[1])
    size = int(chunk.shape[0])
    index = _native.HnswIndex(dim, size, **params)
    if sp.issparse(chunk):
        index.add_csr(to_block_csr(chunk))
    else:
        index.add_dense(np.asarray(chunk, dtype=np.float32))
    name = f"shard-{build}-{shard:05d}-{uuid.uuid4().hex[:12]}.hnsw"
    index.save_index(os.path.join(directory, name))
    payload = file_digest(os.path.join(directory, name))
    meta = file_digest(sidecar_path(os.path.join(directory, name)))
    return {
        "file": name,
        "label_begin": int(label_begin),
        "label_end": int(label_begin) + size,
        "size": size,
        "payload_bytes": payload[0],
        "payload_crc32": payload[1],
        "payload_sha256": payload[2],
        "meta_bytes": meta[0],
        "meta_sha256": meta[2],
    }


def build_sharded_index(
    rows,
    directory,
    *,
    M=None,
    ef_construction=None,
    ef_search=None,
    num_threads=None,
    max_index_bytes=None,
    use_trelk_space=None,
    metric=None,
    **compute_kwargs,
):
    """Builds one HnswIndex per row chunk of the Dask array `rows` (or of a
    SciPy or NumPy matrix, split into chunks of 4096 rows) on the
    workers (shard s = chunk s, global labels = row numbers), saves each as a
    file pair in `directory` and writes the manifest last. `directory` must be
    reachable under the same path by every worker. Returns the index loaded
    lazily (no shard is read until a query or ``verify`` needs it).
    ``metric`` (default 'cosine') is every shard's metric; the manifest
    records it and queries answer in it. ``num_threads`` is the insertion
    thread count inside one task. A parameter left at None takes the index's own default (``hnsw_defaults()``); with
    num_threads that is the worker's OpenMP default, which distributed's
    worker processes set to one thread.

    A build removes only shard files it wrote and those of the index the
    folder's manifest recorded before it; other files stay. While a build
    writes the folder, another build into it raises RuntimeError naming the
    lock file; a failed build leaves the previous index in place."""
    dask = require("dask")
    # `scattered` holds an in-memory matrix on the workers until the call returns.
    rows, scattered = as_dask_rows(rows, "build_sharded_index", client=distributed_client(compute_kwargs))
    if rows.ndim != 2:
        raise ValueError("build_sharded_index: rows must be a 2-D dask.array.Array")
    if any(np.isnan(c) for c in rows.chunks[0]):
        rows = rows.compute_chunk_sizes()
    if len(rows.chunks[1]) > 1:
        rows = rows.rechunk({1: -1})
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    given = {"M": M, "ef_construction": ef_construction, "ef_search": ef_search, "num_threads": num_threads,
             "max_index_bytes": max_index_bytes, "use_trelk_space": use_trelk_space, "metric": metric}
    params = _native.hnsw_defaults()
    params.update({key: type(params[key])(value) for key, value in given.items() if value is not None})
    # An unknown name fails here, not on every worker; an alias is recorded by its own name.
    params["metric"] = _native._canonical_metric(params["metric"])
    sizes = [int(c) for c in rows.chunks[0]]
    offsets = np.concatenate([[0], np.cumsum(sizes)])[:-1]
    build = uuid.uuid4().hex[:12]
    token = dask.base.tokenize(rows, directory, params, build)
    chunks = rows.to_delayed().ravel()
    tasks = []
    for b, size in enumerate(sizes):
        if size == 0:
            continue  # an index needs a non-zero capacity; the labels stay contiguous without it
        tasks.append(
            dask.delayed(_build_shard_task, pure=True)(
                chunks[b], len(tasks), int(offsets[b]), directory, params, build,
                dask_key_name=(f"{BUILD_TASK}-{token}", len(tasks)),
            )
        )
    with folder_lock(directory, "build_sharded_index"):
        previous = _previous_build(directory)
        try:
            records = list(dask.compute(*tasks, **compute_kwargs))
            version = version_for(params["metric"], FORMAT_VERSION, METRIC_FORMAT_VERSION)
            recorded = ("M", "ef_construction", "ef_search", "use_trelk_space")
            if version == METRIC_FORMAT_VERSION:
                recorded += ("metric",)
            manifest = {
                "format": FORMAT,
                "format_version": version,
                "build": build,
                "dim": int(rows.shape[1]),
                "n_rows": int(rows.shape[0]),
                "parameters": {key: params[key] for key in recorded},
                "shards": records,
            }
            write_json_atomically(os.path.join(directory, MANIFEST), manifest)
        except BaseException:
            _remove_build_files(directory, {build}, set(), set())
            raise
        # The folder now holds the new index whole; only then do the old shards go.
        _remove_build_files(directory, {build, previous[0]}, previous[1], {r["file"] for r in records})
    return ShardedIndex(directory, manifest)


def _previous_build(directory):
    """(build id, payload names) of the index the folder's manifest records,
    read leniently: a manifest that cannot be read names nothing to remove."""
    try:
        with open(os.path.join(directory, MANIFEST), encoding="utf-8") as f:
            manifest = json.load(f)
        build = manifest.get("build") if isinstance(manifest.get("build"), str) else None
        files = {shard["file"] for shard in manifest["shards"]
                 if isinstance(shard["file"], str) and os.path.basename(shard["file"]) == shard["file"]
                 and shard["file"].endswith(".hnsw")}
        return build, files
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return None, set()


def _remove_build_files(directory, builds, recorded, keep):
    """Removes the shard pairs that the builds `builds` wrote (by the id in
    their names) and the pairs `recorded` in the replaced manifest, except
    those in `keep`; any other file of the folder is the user's and stays."""
    for name in os.listdir(directory):
        payload = payload_of_sidecar(name) or name
        if payload in keep:
            continue
        match = _SHARD_NAME.fullmatch(payload)
        if payload in recorded or (match is not None and match["build"] in builds):
            remove_quietly(os.path.join(directory, name))


# ---- loading ----------------------------------------------------------------


def _refuse(directory, what):
    return refusal("load_sharded_index", directory, what)


def _read_manifest(directory):
    path = os.path.join(directory, MANIFEST)
    try:
        with open(path, encoding="utf-8") as f:
            manifest = json.load(f)
    except FileNotFoundError:
        raise _refuse(directory, f"no {MANIFEST}; not a sharded index (or its build did not finish)") from None
    except (OSError, ValueError) as exc:
        raise _refuse(directory, f"{MANIFEST} is unreadable or not JSON ({exc})") from None
    versions = (FORMAT_VERSION, METRIC_FORMAT_VERSION)
    if (not isinstance(manifest, dict) or manifest.get("format") != FORMAT
            or manifest.get("format_version") not in versions):
        raise _refuse(directory, f"{MANIFEST} is not a version {FORMAT_VERSION} or {METRIC_FORMAT_VERSION} "
                                 "sharded index manifest")
    _check_fields(directory, "", manifest, _MANIFEST_FIELDS)
    _check_fields(directory, "parameters: ", manifest["parameters"], _PARAMETER_FIELDS)
    if manifest["format_version"] == METRIC_FORMAT_VERSION:
        _check_fields(directory, "parameters: ", manifest["parameters"], _METRIC_FIELDS)
    expected = 0
    files = set()
    for s, shard in enumerate(manifest["shards"]):
        _check_fields(directory, f"shard {s}: ", shard, _SHARD_FIELDS)
        if (shard["label_begin"] != expected or shard["label_end"] - shard["label_begin"] != shard["size"]
                or shard["size"] <= 0 or os.path.basename(shard["file"]) != shard["file"]):
            raise _refuse(directory, f"shard {s} of {MANIFEST} has an inconsistent label range or file name")
        if shard["file"] in files:
            raise _refuse(directory, f"shard {s} of {MANIFEST} repeats the file '{shard['file']}' of an earlier shard")
        files.add(shard["file"])
        expected = shard["label_end"]
    if expected != manifest["n_rows"]:
        raise _refuse(directory, f"the shards of {MANIFEST} hold {expected} rows, not {manifest['n_rows']}")
    return manifest


def _is_count(value):
    return isinstance(value, Integral) and not isinstance(value, bool) and value >= 0


# What each field of a manifest must hold: (test, what the message says it must be).
_COUNT = (_is_count, "a non-negative integer")
_TEXT = (lambda value: isinstance(value, str), "a string")
_MANIFEST_FIELDS = {
    "dim": (lambda value: _is_count(value) and value > 0, "a positive integer"),
    "n_rows": _COUNT,
    "parameters": (lambda value: isinstance(value, dict), "an object"),
    "shards": (lambda value: isinstance(value, list) and all(isinstance(v, dict) for v in value), "a list of objects"),
}
_PARAMETER_FIELDS = {
    "M": _COUNT, "ef_construction": _COUNT, "ef_search": _COUNT,
    "use_trelk_space": (lambda value: isinstance(value, bool), "true or false"),
}
_METRIC_FIELDS = {
    "metric": (lambda value: value in _native._metrics and value != COSINE,
               "a metric other than 'cosine' (one of " + ", ".join(repr(m) for m in _native._metrics) + ")"),
}
_SHARD_FIELDS = {
    "file": _TEXT, "label_begin": _COUNT, "label_end": _COUNT, "size": _COUNT,
    "payload_bytes": _COUNT, "payload_crc32": _COUNT, "payload_sha256": _TEXT,
    "meta_bytes": _COUNT, "meta_sha256": _TEXT,
}


def _check_fields(directory, where, record, fields):
    for key, (test, kind) in fields.items():
        if key not in record:
            raise _refuse(directory, f"{MANIFEST} lacks the field {where}{key}")
        if not test(record[key]):
            raise _refuse(directory, f"{MANIFEST}: {where}{key} must be {kind}, got {record[key]!r}")


def _check_present(directory, shard):
    for name, size in ((shard["file"], shard["payload_bytes"]), (sidecar_path(shard["file"]), shard["meta_bytes"])):
        path = os.path.join(directory, name)
        if not os.path.isfile(path):
            raise _refuse(directory, f"shard file '{name}' is missing")
        if os.path.getsize(path) != size:
            raise _refuse(directory, f"shard file '{name}' is {os.path.getsize(path)} bytes, the manifest says {size}")


_cache = OrderedDict()
_cache_lock = threading.Lock()
_load_locks = {}


def manifest_metric(manifest):
    """The metric of the index a checked manifest describes."""
    return metric_in(manifest["parameters"], manifest["format_version"], METRIC_FORMAT_VERSION)


def _load_checked(directory, shard, dim, metric, options):
    _check_present(directory, shard)
    for name, sha in ((shard["file"], shard["payload_sha256"]), (sidecar_path(shard["file"]), shard["meta_sha256"])):
        if file_digest(os.path.join(directory, name))[2] != sha:
            raise _refuse(directory, f"shard file '{name}' does not match its sha256 in the manifest (damaged)")
    try:
        index = _native.HnswIndex.load_index(os.path.join(directory, shard["file"]), verify_checksum=True, **options)
    except (RuntimeError, ValueError) as exc:
        raise _refuse(directory, f"shard file '{shard['file']}': {exc}") from exc
    if len(index) != shard["size"]:
        raise _refuse(directory, f"shard file '{shard['file']}' holds {len(index)} points, not {shard['size']}")
    if index.dim != dim:
        raise _refuse(directory, f"shard file '{shard['file']}' has dim {index.dim}, the manifest says {dim}")
    if index.metric != metric:
        raise _refuse(directory, f"shard file '{shard['file']}' is an index under metric '{index.metric}', the "
                                 f"manifest says '{metric}'")
    return index


def _shard_index(directory, shard, dim, metric, options, *, fresh=False):
    """The shard's index in this worker process, loaded once after checking
    both files against the manifest (size and sha256, catching a pair swapped
    for another shard's) and through the validated loader (sidecar, header,
    size and CRC-32). ``fresh`` checks and loads the files again even when a
    copy is cached. Threads of one worker load different shards at once but
    the same shard only once."""
    key = (directory, shard["file"], shard["payload_sha256"], dim, metric, tuple(sorted(options.items())))
    with _cache_lock:
        if fresh:
            _cache.pop(key, None)
        if key in _cache:
            _cache.move_to_end(key)
            return _cache[key]
        lock = _load_locks.setdefault(key, threading.Lock())
    with lock:
        with _cache_lock:
            if key in _cache:
                return _cache[key]
        index = _load_checked(directory, shard, dim, metric, options)
        with _cache_lock:
            _cache[key] = index
            _load_locks.pop(key, None)
            while len(_cache) > CACHED_SHARDS:
                _cache.popitem(last=False)
        return index


def _verify_task(directory, shard, dim, metric, options):
    return len(_shard_index(directory, shard, dim, metric, options, fresh=True))


def load_sharded_index(
    directory,
    *,
    ef_search=None,
    num_threads=None,
    max_index_bytes=None,
    use_trelk_space=None,
    verify=True,
    **compute_kwargs,
):
    """Opens a sharded index folder. The manifest is read and checked here,
    with every shard file present at its recorded size; with ``verify`` (the
    default) one task per shard also checks both files' sha256 and loads the
    pair through the validated loader on a worker, so a damaged shard is
    refused now rather than at the first query (the loaded shard stays cached
    in that worker). Raises RuntimeError naming the folder and the shard."""
    directory = os.path.abspath(directory)
    manifest = _read_manifest(directory)
    for shard in manifest["shards"]:
        _check_present(directory, shard)
    index = ShardedIndex(
        directory, manifest, ef_search=ef_search, num_threads=num_threads, max_index_bytes=max_index_bytes,
        use_trelk_space=use_trelk_space,
    )
    if verify:
        index.verify(**compute_kwargs)
    return index


# ---- querying ---------------------------------------------------------------


def _query_task(chunk, directory, shard, dim, metric, options, k):
    index = _shard_index(directory, shard, dim, metric, options)
    if sp.issparse(chunk):
        graph = index.query_csr(to_block_csr(chunk), k, num_threads=options["num_threads"])
    else:
        graph = index.query_dense(np.asarray(chunk, dtype=np.float32), k, num_threads=options["num_threads"])
    ids, sims, _ = graph.to_numpy()
    ids = ids.reshape(-1, k).astype(np.int32, copy=True)
    ids[ids >= 0] += shard["label_begin"]
    return ids, sims.reshape(-1, k).copy()


def _merge_task(k, parts):
    return merge_lists(k, parts)


class ShardedIndex:
    """A sharded index folder, opened lazily: shards are loaded on the workers
    by the tasks that need them and cached there."""

    def __init__(self, directory, manifest, *, ef_search=None, num_threads=None,
                 max_index_bytes=None, use_trelk_space=None, fan_in=8):
        self.directory = os.path.abspath(directory)
        self.manifest = manifest
        if use_trelk_space is None:
            use_trelk_space = manifest["parameters"]["use_trelk_space"]
        # ef_search 0 reads each shard's stored breadth; None takes the
        # index's own default for the rest.
        defaults = _native.hnsw_defaults()
        given = {"ef_search": 0 if ef_search is None else ef_search, "num_threads": num_threads,
                 "max_index_bytes": max_index_bytes, "use_trelk_space": use_trelk_space}
        self._options = {key: type(defaults[key])(defaults[key] if value is None else value)
                         for key, value in given.items()}
        self._fan_in = int(fan_in)

    @property
    def dim(self):
        return int(self.manifest["dim"])

    @property
    def metric(self):
        return manifest_metric(self.manifest)

    @property
    def shards(self):
        return list(self.manifest["shards"])

    def __len__(self):
        return int(self.manifest["n_rows"])

    def __repr__(self):
        return (f"<ShardedIndex {self.directory!r} dim={self.dim} size={len(self)} shards={len(self.shards)} "
                f"metric={self.metric!r}>")

    def verify(self, **compute_kwargs):
        """Loads every shard on the workers through the checked path."""
        dask = require("dask")
        token = dask.base.tokenize(self.directory, self.manifest, self._options)
        tasks = [
            dask.delayed(_verify_task, pure=False)(
                self.directory, shard, self.dim, self.metric, self._options,
                dask_key_name=(f"{VERIFY_TASK}-{token}", s),
            )
            for s, shard in enumerate(self.manifest["shards"])
        ]
        dask.compute(*tasks, **compute_kwargs)

    def query(self, X, k, *, chunk_rows=None, **compute_kwargs):
        """k nearest indexed rows (global labels) of each row of X, a NumPy
        array, a SciPy sparse matrix of any format or a Dask array of rows
        (anything else raises TypeError), as a KnnGraph: every shard answers
        every query chunk, and the lists merge by similarity, then lower
        label; the values are those of the index's metric (higher is
        better under every metric, so the merge order is the same).
        ``chunk_rows`` splits a non-Dask X."""
        da = require("dask.array")
        dask = require("dask")
        if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 0:
            raise ValueError(f"ShardedIndex.query: k must be a non-negative integer, got {k!r}")
        k = int(k)
        if not isinstance(X, da.Array):
            if sp.issparse(X):
                X = sp.csr_matrix(X)  # row chunks are sliced out of it, which COO, DIA, BSR ... cannot do
            elif hasattr(X, "__array__"):
                X = np.asarray(X)
            else:
                raise TypeError(f"ShardedIndex.query: X must be a NumPy array, a SciPy sparse matrix or a "
                                f"dask.array.Array, got {type(X).__name__}")
            if X.ndim != 2:
                raise ValueError("ShardedIndex.query: X must be 2-D")
            # `scattered` holds the rows on the workers until the call returns.
            X, scattered = in_memory_rows(X, chunk_rows or max(1, X.shape[0]), distributed_client(compute_kwargs))
        if X.shape[1] != self.dim:
            raise ValueError(f"ShardedIndex.query: X has {X.shape[1]} columns but the index has dim {self.dim}")
        if any(np.isnan(c) for c in X.chunks[0]):
            X = X.compute_chunk_sizes()
        if len(X.chunks[1]) > 1:
            X = X.rechunk({1: -1})
        sizes = [int(c) for c in X.chunks[0]]
        token = dask.base.tokenize(X, k, self.directory, self.manifest, self._options)
        chunks = X.to_delayed().ravel()
        shards = self.manifest["shards"]
        blocks = []
        for q, size in enumerate(sizes):
            if size == 0 or k == 0 or not shards:
                blocks.append(dask.delayed(empty_lists, pure=True)(size, k, dask_key_name=(f"{MERGE_TASK}-{token}", q)))
                continue
            pieces = [
                dask.delayed(_query_task, pure=True)(
                    chunks[q], self.directory, shard, self.dim, self.metric, self._options, k,
                    dask_key_name=(f"{QUERY_TASK}-{token}", q, s),
                )
                for s, shard in enumerate(shards)
            ]
            level = 0
            while len(pieces) > 1 or level == 0:
                pieces = [
                    dask.delayed(_merge_task, pure=True)(
                        k, pieces[g:g + self._fan_in], dask_key_name=(f"{MERGE_TASK}-{token}", q, level, g)
                    )
                    for g in range(0, len(pieces), self._fan_in)
                ]
                level += 1
            blocks.append(pieces[0])
        return graph_from_blocks(dask.compute(*blocks, **compute_kwargs), k, self.metric)
