"""Pickling and deep-copying of ``HnswIndex``, through its file pair.

An index pickles as the bytes of the two files ``save_index`` writes, and
unpickles by writing them back into a private temporary folder and loading
them with ``load_index`` and its checksum test: pickled bytes pass every check
a file on disk passes, and are never trusted more than one.
"""

from __future__ import annotations

import os
import tempfile

from ._sidecar import sidecar_path
from .trelk_matrix_py import HnswIndex, hnsw_index_bytes

_PAYLOAD = "index.hnsw"
_SIDECAR = sidecar_path(_PAYLOAD)


def _read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def index_to_bytes(index: HnswIndex) -> tuple[bytes, bytes]:
    """The (payload, sidecar) file pair of ``index``, as ``save_index`` writes it."""
    with tempfile.TemporaryDirectory(prefix="trelk-index-") as folder:
        path = os.path.join(folder, _PAYLOAD)
        index.save_index(path)
        return _read(path), _read(sidecar_path(path))


def index_from_bytes(payload: bytes, sidecar: bytes, max_index_bytes: int, use_trelk_space: bool = True) -> HnswIndex:
    """Load an index from the bytes of its file pair, with every check of ``load_index``.

    ``use_trelk_space`` is not in the files: it is the original's choice of
    kernel, so that the copy answers bit for bit like it."""
    with tempfile.TemporaryDirectory(prefix="trelk-index-") as folder:  # created readable by its owner only
        path = os.path.join(folder, _PAYLOAD)
        for name, content in ((_PAYLOAD, payload), (_SIDECAR, sidecar)):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)
        return HnswIndex.load_index(path, max_index_bytes=max_index_bytes, use_trelk_space=use_trelk_space,
                                    verify_checksum=True)


def reduce_index(index: HnswIndex):
    """``HnswIndex.__reduce__``: the file pair, and what loading it needs to give back an equal index."""
    payload, sidecar = index_to_bytes(index)
    # The memory ceiling for loading is this index's own resident size, so an
    # index that was built above the loader's default ceiling still comes back.
    return index_from_bytes, (payload, sidecar, hnsw_index_bytes(index.capacity, index.dim, index.M),
                              index.use_trelk_space)
