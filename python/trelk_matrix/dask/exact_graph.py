"""The exact k-NN graph of a row-chunked Dask array, under any metric.

Block pairs (I, J), I <= J, of the row chunks become tasks that run the
native pair sweep on the two blocks; each block's rows then merge the lists
their pairs produced, in a tree of bounded fan-in. Every pair is computed as
the single-machine search computes it and the merge order is a strict total
order, so the graph is bit for bit that of
``build_knn_graph(to_block_csr(rows), k, method='brute', metric=metric)`` for any chunking,
scheduler and worker count. Tasks are pure: re-running a lost one is safe."""

import json
import os

import numpy as np

from .. import trelk_matrix_py as _native
from ._folder_files import (file_digest, folder_lock, new_temp_file, remove_quietly, write_atomically,
                            write_json_atomically)
from ._requires import require
from .row_blocks import as_dask_rows, distributed_client, to_block_csr
from .task_graph import TaskGraph
from ._manifests import metric_in, refusal, version_for
from .topk_merge import empty_lists, graph_from_blocks, merge_lists

PAIR_TASK = "trelk-knn-pair"
MERGE_TASK = "trelk-knn-merge"
DEFAULT_FAN_IN = 8
GRAPH_MANIFEST = "knn_graph.json"
GRAPH_FORMAT = "trelk_matrix k-NN graph as npy files"
GRAPH_FORMAT_VERSION = 1
# The version of a manifest that names its metric (_manifests.version_for).
GRAPH_FORMAT_VERSION_WITH_METRIC = 2
_GRAPH_FORMAT_VERSIONS = (GRAPH_FORMAT_VERSION, GRAPH_FORMAT_VERSION_WITH_METRIC)
# The two files of a stored graph and their element types.
_GRAPH_FILES = {"neighbours": np.int32, "similarities": np.float32}
# Times an opener starts again when a writer replaced the graph while it opened it.
_OPEN_ATTEMPTS = 5


class StoredGraph(tuple):
    """The (neighbours, similarities) pair of a stored graph, unpacked as a
    tuple; ``metric`` names the metric its values are in (the similarities
    file holds the graph's stored values: similarities, or negated distances
    under euclidean and sqeuclidean). An approximate graph's also carries
    ``recall_estimate``, ``recall_interval`` and ``recall_target`` as a
    ``KnnGraph`` does (None for an exact graph, or one built without a target)."""

    def __new__(cls, neighbours, similarities, metric, recall=None):
        pair = super().__new__(cls, (neighbours, similarities))
        pair.metric = metric
        recall = recall or {}
        pair.recall_estimate = recall.get("estimate")
        pair.recall_interval = tuple(recall["interval"]) if "interval" in recall else None
        pair.recall_target = recall.get("target")
        return pair


def _pair_task(chunk_i, offset_i, chunk_j, offset_j, k, metric="cosine"):
    """Candidate lists of the rows of block I (then block J) from the pairs
    inside I, or between I and J."""
    block_i = to_block_csr(chunk_i)
    block_j = None if chunk_j is None else to_block_csr(chunk_j)
    graph = _native.block_pair_knn(block_i, offset_i, k, block_j, offset_j, metric=metric)
    ids, sims, _ = graph.to_numpy()
    rows = block_i.shape[0] + (0 if block_j is None else block_j.shape[0])
    # Copies: small, and they free the native graph with the task.
    return ids.reshape(rows, k).copy(), sims.reshape(rows, k).copy()


def _merge_task(k, lists, rows):
    """Merges pieces over the same rows of a block: rows [start, stop) of each of ``lists``, as ``rows`` gives
    them."""
    return merge_lists(k, [(ids[start:stop], sims[start:stop]) for (ids, sims), (start, stop) in zip(lists, rows)])


def _check_arguments(rows, k, metric, client):
    # The native parser words a refusal, listing the supported metrics.
    metric = _native._canonical_metric(str(metric))
    rows, scattered = as_dask_rows(rows, "exact_knn_graph", client=client)
    if rows.ndim != 2:
        raise ValueError(f"exact_knn_graph: rows must be 2-D (cells x genes), got {rows.ndim}-D")
    if isinstance(k, bool) or not isinstance(k, (int, np.integer)) or k < 0:
        raise ValueError(f"exact_knn_graph: k must be a non-negative integer, got {k!r}")
    if any(np.isnan(c) for c in rows.chunks[0]):
        rows = rows.compute_chunk_sizes()
    if len(rows.chunks[1]) > 1:
        # A task needs whole rows: the column chunks of a row block are joined.
        rows = rows.rechunk({1: -1})
    return rows, int(k), metric, scattered


def exact_knn_graph_blocks(rows, k, *, fan_in=DEFAULT_FAN_IN, metric="cosine"):
    """The lazy form: one Delayed per row chunk yielding that chunk's (ids,
    stored values) arrays of shape (chunk rows, k), plus the chunks' first rows.
    Computing them all (in any grouping) computes each block pair once. An
    in-memory matrix is split into chunks that the graph carries; the eager
    calls scatter it to a distributed client's workers instead."""
    blocks, offsets, _ = _blocks(rows, k, fan_in, metric, None)
    return blocks, offsets


def _blocks(rows, k, fan_in, metric, client):
    """(blocks, offsets, scattered): scattered holds the futures of an in-memory matrix's chunks, which the
    caller keeps until the blocks are computed."""
    rows, k, metric, scattered = _check_arguments(rows, k, metric, client)
    if fan_in < 2:
        raise ValueError(f"exact_knn_graph: fan_in must be at least 2, got {fan_in}")
    dask = require("dask")
    # Cosine keeps the task names it always had.
    token = dask.base.tokenize(rows, k, fan_in, *(() if metric == "cosine" else (metric,)))
    plan = TaskGraph(rows, token)
    chunks, offsets, sizes = plan.chunks, plan.offsets, plan.sizes
    live = [b for b, size in enumerate(sizes) if size > 0]

    pairs = {}
    for x, bi in enumerate(live):
        for bj in live[x:]:
            other = None if bi == bj else chunks[bj]
            pairs[bi, bj] = plan.add(plan.key(PAIR_TASK, bi, bj), _pair_task, chunks[bi], offsets[bi], other,
                                     offsets[bj], k, metric)

    blocks = []
    for b, size in enumerate(sizes):
        if size == 0 or k == 0:
            blocks.append(plan.add(plan.key(MERGE_TASK, b, "empty"), empty_lists, size, k))
            continue
        pieces = [(pairs[b, j], [0, size]) for j in live if j >= b]
        pieces += [(pairs[i, b], [sizes[i], sizes[i] + size]) for i in live if i < b]
        level = 0
        while True:
            groups = [pieces[s:s + fan_in] for s in range(0, len(pieces), fan_in)]
            merged = [plan.add(plan.key(MERGE_TASK, b, level, g), _merge_task, k, [p for p, _ in group],
                               [span for _, span in group]) for g, group in enumerate(groups)]
            if len(merged) == 1:
                blocks.append(merged[0])
                break
            pieces = [(m, [0, size]) for m in merged]
            level += 1
    blocks = plan.delayed(blocks)
    return blocks, offsets, scattered


def exact_knn_graph(rows, k, *, fan_in=DEFAULT_FAN_IN, metric="cosine", **compute_kwargs):
    """Exact k-NN graph under `metric` of the rows of a Dask array (chunks
    along the rows, each a SciPy CSR matrix or a dense array; an in-memory
    SciPy or NumPy matrix is split into chunks of 4096 rows), as a
    ``KnnGraph`` of that metric equal, id for id and bit for bit, to
    ``build_knn_graph(to_block_csr(rows), k, metric=metric)``.

    Runs on the current Dask scheduler (a ``distributed.Client`` if one is
    active); ``compute_kwargs`` go to ``dask.compute`` (for example
    ``scheduler='threads'``). The whole graph comes back to this process; for
    graphs too large for that use ``exact_knn_graph_to_npy``."""
    dask = require("dask")
    # `scattered` holds an in-memory matrix on the workers until the blocks are computed.
    blocks, _, scattered = _blocks(rows, k, fan_in, metric, distributed_client(compute_kwargs))
    k = int(k)
    return graph_from_blocks(dask.compute(*blocks, **compute_kwargs), k, _native._canonical_metric(metric))


def _sync(path):
    with open(path, "rb+") as f:
        os.fsync(f.fileno())


def _pending_files(directory):
    """The not yet renamed files a stored graph's manifest names, read
    leniently (they belong to that graph until the next write replaces it)."""
    try:
        with open(os.path.join(directory, GRAPH_MANIFEST), encoding="utf-8") as f:
            files = json.load(f)["files"]
        names = [files[name].get("pending") for name in _GRAPH_FILES]
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return []
    return [n for n in names if isinstance(n, str) and os.path.basename(n) == n and n.endswith(".npy.tmp")]


def _manifest_bytes(directory):
    try:
        with open(os.path.join(directory, GRAPH_MANIFEST), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def _undo_unfinished_write(directory, tmps, previous_manifest):
    """After a failed or interrupted write, leaves one whole graph and no file of the write that the manifest
    does not name.

    Until the manifest names the new files, they are only removed. Once it names them but before either has
    taken its final name, the earlier manifest is put back (or removed, when there was none) and then the files
    removed: the earlier graph is whole again. Once one has taken its final name the earlier graph is gone, so
    the other is moved after it; only a file that still cannot be moved stays, under the temporary name the
    manifest gives it as the new graph's (the next write removes it)."""
    ours = {os.path.basename(tmp) for tmp in tmps.values()}
    if len(ours) < len(_GRAPH_FILES) or not ours <= set(_pending_files(directory)):
        for tmp in tmps.values():
            remove_quietly(tmp)
        return
    if all(os.path.exists(tmp) for tmp in tmps.values()):
        manifest = os.path.join(directory, GRAPH_MANIFEST)
        if previous_manifest is None:
            remove_quietly(manifest)
        else:
            write_atomically(manifest, previous_manifest)
        for tmp in tmps.values():
            remove_quietly(tmp)
        return
    for name, tmp in tmps.items():
        if os.path.exists(tmp):
            try:
                os.replace(tmp, os.path.join(directory, f"{name}.npy"))
            except Exception:  # the manifest still names the file where it is
                pass


def exact_knn_graph_to_npy(rows, k, directory, *, fan_in=DEFAULT_FAN_IN, metric="cosine", **compute_kwargs):
    """Like ``exact_knn_graph`` but writes ``neighbours.npy`` (int32, n x k) and
    ``similarities.npy`` (float32, n x k: the graph's stored values) into
    `directory` and returns them opened read-only as memory maps (a pair that
    also names its ``metric``, as ``open_knn_graph_npy`` returns it).

    With a distributed client, block results are fetched one at a time as they
    finish and released, so neither this process nor the cluster holds the
    whole graph. The files are filled under temporary names and renamed into
    place only when complete: a run that fails or is interrupted leaves any
    earlier graph there untouched, and removes the files it made. Only once
    the first file has taken its final name, replacing the earlier graph's,
    does the new graph stand: then the other is moved too, and if that move
    fails it stays under the temporary name the manifest gives it.

    The pair is committed as one by ``knn_graph.json``, written last, which
    names both files with their sizes and sha256; read the pair with
    ``open_knn_graph_npy``, which checks them against it and never returns
    the files of two different graphs. While a call writes the folder, another
    call writing it raises RuntimeError naming the lock file."""
    client = distributed_client(compute_kwargs)
    # `scattered` holds an in-memory matrix on the workers until the call returns.
    blocks, offsets, scattered = _blocks(rows, k, fan_in, metric, client)
    stored, _ = store_graph_blocks(directory, blocks, offsets, int(rows.shape[0]), int(k),
                                   _native._canonical_metric(metric), compute_kwargs, "exact_knn_graph_to_npy")
    return stored


def store_graph_blocks(directory, blocks, offsets, n, k, metric, compute_kwargs, caller, also=None, settle=None):
    """(the stored pair, the result of ``also``): writes the (ids, stored values) row blocks ``blocks`` (Delayed,
    starting at rows ``offsets``) of an n x k graph of ``metric`` into ``directory`` as
    ``exact_knn_graph_to_npy`` describes, holding the folder's lock under the name of ``caller``.

    ``also`` (a Delayed or None) is computed with the blocks; ``settle(its result, the written ids)``, when given,
    turns it into what is written into the manifest under "recall" (a dict or None: the estimate of an approximate
    graph, estimate, interval and target) before the manifest is written. ``blocks`` may instead be a function
    returning (blocks, also, settle), called once the lock is held: work it starts is not spent on a folder another
    writer holds."""
    client = distributed_client(compute_kwargs)
    directory = os.path.abspath(directory)
    os.makedirs(directory, exist_ok=True)
    with folder_lock(directory, caller):
        if callable(blocks):
            blocks, also, settle = blocks()
        replaced = _pending_files(directory)
        previous_manifest = _manifest_bytes(directory)
        tmps = {}
        try:
            for name in _GRAPH_FILES:
                fd, tmps[name] = new_temp_file(directory, f".{name}-", ".npy.tmp",
                                               os.path.join(directory, f"{name}.npy"))
                os.close(fd)
            ids_out = np.lib.format.open_memmap(tmps["neighbours"], mode="w+", dtype=np.int32, shape=(n, k))
            sims_out = np.lib.format.open_memmap(tmps["similarities"], mode="w+", dtype=np.float32, shape=(n, k))

            def store(b, result):
                stop = offsets[b] + result[0].shape[0]
                ids_out[offsets[b]:stop] = result[0]
                sims_out[offsets[b]:stop] = result[1]

            extra = None
            if client is not None:
                distributed = require("distributed")
                futures = client.compute(blocks + ([] if also is None else [also]))
                where = {f.key: b for b, f in enumerate(futures)}
                for future in distributed.as_completed(futures):
                    if where[future.key] == len(blocks):
                        extra = future.result()
                    else:
                        store(where[future.key], future.result())
                    future.release()
            else:
                dask = require("dask")
                *results, extra = dask.compute(*blocks, also, **compute_kwargs)
                for b, result in enumerate(results):
                    store(b, result)
            if settle is not None:
                extra = settle(extra, ids_out)
            ids_out.flush()
            sims_out.flush()
            ids_out = sims_out = None  # the maps close (here and in store's cells) before the files are renamed
            files = {}
            for name, tmp in tmps.items():
                _sync(tmp)
                size, _, sha = file_digest(tmp)
                files[name] = {"file": f"{name}.npy", "bytes": size, "sha256": sha, "pending": os.path.basename(tmp)}
            version = version_for(metric, GRAPH_FORMAT_VERSION, GRAPH_FORMAT_VERSION_WITH_METRIC)
            document = {"format": GRAPH_FORMAT, "format_version": version, "n": n, "k": k, "files": files}
            if version == GRAPH_FORMAT_VERSION_WITH_METRIC:
                document["metric"] = metric
            if extra is not None:
                document["recall"] = extra
            write_json_atomically(os.path.join(directory, GRAPH_MANIFEST), document)
            # Committed: until both are renamed, the manifest sends readers to the
            # files under their temporary names, which now belong to the new graph.
            for name, tmp in tmps.items():
                os.replace(tmp, os.path.join(directory, files[name]["file"]))
                del files[name]["pending"]
            write_json_atomically(os.path.join(directory, GRAPH_MANIFEST), document)
        except BaseException:
            _undo_unfinished_write(directory, tmps, previous_manifest)
            raise
        for leftover in replaced:
            remove_quietly(os.path.join(directory, leftover))
        return open_knn_graph_npy(directory, verify=False), extra


def _refuse(directory, what):
    return refusal("open_knn_graph_npy", directory, what)


def _read_graph_manifest(directory):
    try:
        with open(os.path.join(directory, GRAPH_MANIFEST), "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        raise _refuse(directory, f"no {GRAPH_MANIFEST}; not a graph written by exact_knn_graph_to_npy "
                                 f"(or its write did not finish)") from None
    try:
        manifest = json.loads(raw)
        version = manifest["format_version"]
        ok = (manifest["format"] == GRAPH_FORMAT and type(version) is int and version in _GRAPH_FORMAT_VERSIONS
              and all(type(manifest[key]) is int and manifest[key] >= 0 for key in ("n", "k")))
        if ok and version == GRAPH_FORMAT_VERSION_WITH_METRIC:
            ok = isinstance(manifest["metric"], str) and manifest["metric"] in _native._metrics
        for name in _GRAPH_FILES:
            entry = manifest["files"][name]
            ok = ok and entry["file"] == f"{name}.npy" and type(entry["bytes"]) is int
            ok = ok and isinstance(entry["sha256"], str) and isinstance(entry.get("pending", ""), str)
            ok = ok and os.path.basename(entry.get("pending", "")) == entry.get("pending", "")
        recall = manifest.get("recall", {})
        ok = ok and isinstance(recall, dict) and all(
            isinstance(recall.get(key, 0.0), float) for key in ("estimate", "target")) and (
            "interval" not in recall or (isinstance(recall["interval"], list) and len(recall["interval"]) == 2))
    except (ValueError, KeyError, TypeError, AttributeError):
        ok = False
    if not ok:
        versions = " or ".join(str(v) for v in _GRAPH_FORMAT_VERSIONS)
        raise _refuse(directory, f"{GRAPH_MANIFEST} is not a version {versions} graph manifest")
    return raw, manifest


def _open_graph_file(directory, entry, dtype, shape, verify):
    # A file still under its temporary name is the committed one; once renamed, the final name is.
    candidates = [entry["pending"]] if "pending" in entry else []
    for name in candidates + [entry["file"]]:
        path = os.path.join(directory, name)
        try:
            if os.path.getsize(path) != entry["bytes"] or (verify and file_digest(path)[2] != entry["sha256"]):
                raise _refuse(directory, f"'{entry['file']}' is not the file {GRAPH_MANIFEST} names (its size or "
                                         f"sha256 differs): damaged, or replaced by hand")
            array = np.load(path, mmap_mode="r")
        except FileNotFoundError:  # not there, or renamed meanwhile to the next candidate's name
            continue
        except (ValueError, OSError) as exc:
            raise _refuse(directory, f"'{entry['file']}' is not a readable .npy file ({exc})") from None
        if array.dtype != dtype or array.shape != shape:
            raise _refuse(directory, f"'{entry['file']}' holds {array.dtype} {array.shape}, not {np.dtype(dtype)} "
                                     f"{shape}")
        return array
    raise _refuse(directory, f"'{entry['file']}' is missing")


def open_knn_graph_npy(directory, *, verify=True):
    """The (neighbours, similarities) pair that ``exact_knn_graph_to_npy`` (or
    ``approximate_knn_graph_to_npy``, whose pair also carries its recall
    estimate) stored in `directory`, as read-only memory maps whose ``metric``
    attribute names the graph's metric (a manifest without one is cosine's),
    checked against
    ``knn_graph.json``: sizes, shapes and types always, and with ``verify``
    (the default; one read of both files) their sha256, which also catches a
    file replaced by one of the same shape. A pair being replaced while it is
    opened is read again, so the two arrays always belong to one graph.
    Raises RuntimeError naming the folder and the file at fault."""
    directory = os.path.abspath(directory)
    for _ in range(_OPEN_ATTEMPTS):
        raw, manifest = _read_graph_manifest(directory)
        shape = (manifest["n"], manifest["k"])
        arrays = tuple(_open_graph_file(directory, manifest["files"][name], dtype, shape, verify)
                       for name, dtype in _GRAPH_FILES.items())
        if _read_graph_manifest(directory)[0] == raw:  # no writer committed meanwhile
            return StoredGraph(*arrays, metric_in(manifest, manifest["format_version"],
                                                  GRAPH_FORMAT_VERSION_WITH_METRIC), manifest.get("recall"))
    raise _refuse(directory, f"the graph was replaced {_OPEN_ATTEMPTS} times while it was being opened")
