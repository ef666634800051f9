"""A layer's tasks written straight into one task graph over a Dask array's chunks.

``dask.delayed`` merges and optimises its arguments' graphs at every call that takes a list of Delayed values, so
a plan of thousands of such calls (every part's pieces, every block's lists) spends minutes in the client before
the first task runs, growing with the square of the chunk count. Here each task is one entry of a dict, in Dask's
tuple form of a task (a callable, then its arguments; keys among them, also inside lists, stand for their tasks'
results), and the whole plan becomes one graph layer over the array's chunks."""

import numpy as np

from ._requires import require
from .row_blocks import dense_rows


def chunk_rows(rows):
    """(rows per chunk, first row of each chunk) of a Dask array of whole rows."""
    sizes = [int(c) for c in rows.chunks[0]]
    return sizes, [int(o) for o in np.concatenate([[0], np.cumsum(sizes)])[:-1]]


def _take_rows(chunk, local):
    return dense_rows(chunk[local])


def _stack_rows(dim, pieces):
    return np.concatenate(pieces) if pieces else np.empty((0, dim), np.float32)


class TaskGraph:
    """Tasks over the row chunks of ``rows`` (a Dask array of whole rows), keyed ``(f"{task}-{token}", *where)``
    so that the dashboard groups them by ``task``."""

    def __init__(self, rows, token, layer="plan"):
        self.rows = rows
        self.token = token
        self.layer = layer
        dask = require("dask")
        self.chunks = list(dask.core.flatten(rows.__dask_keys__()))
        self.sizes, self.offsets = chunk_rows(rows)
        self.tasks = {}

    def key(self, task, *where):
        return (f"{task}-{self.token}", *where)

    def add(self, key, func, *args):
        """Adds the task ``func(*args)`` under ``key`` and returns the key. An argument must not be a tuple that
        starts with a callable (it would be run as a task)."""
        self.tasks[key] = (func, *args)
        return key

    def gather_rows(self, where, positions):
        """Key ``self.key(*where)`` of a task holding the rows at ascending global ``positions`` (dense float32),
        taken from each chunk by a task of its own (``self.key(*where, "take", c)``), so that only those rows
        travel."""
        positions = np.asarray(positions, dtype=np.int64)
        ends = np.array(self.offsets, dtype=np.int64) + np.array(self.sizes, dtype=np.int64)
        owner = np.searchsorted(ends, positions, side="right")
        pieces = [self.add(self.key(*where, "take", int(c)), _take_rows, self.chunks[c],
                           positions[owner == c] - self.offsets[c]) for c in np.unique(owner)]
        return self.add(self.key(*where), _stack_rows, int(self.rows.shape[1]), pieces)

    def delayed(self, keys):
        """Delayed values of ``keys`` over the whole graph (one layer over the array's graph)."""
        require("dask")
        from dask.delayed import Delayed
        from dask.highlevelgraph import HighLevelGraph

        name = f"trelk-{self.layer}-{self.token}"
        graph = HighLevelGraph.from_collections(name, dict(self.tasks), dependencies=[self.rows])
        return [Delayed(key, graph, layer=name) for key in keys]
