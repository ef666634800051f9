"""The recall target of the approximate graph builds: the warning a build that misses it emits.

The compiled builds estimate their recall and refine towards ``target_recall``
within a fixed budget; they hand the estimate back on the graph. Warnings are
raised here, in Python, so that they point at the caller's line and obey the
``warnings`` filters.
"""

from __future__ import annotations

import functools
import os
import warnings

from .trelk_matrix_py import KnnGraph, _meets_target

# Frames inside the package are skipped, so a warning names the line that
# called into it, through any number of the package's own layers.
_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__)) + os.sep

# The parameters that raise a method's recall, most effective first.
_LEVERS = {
    "nndescent": "internal_degree (and max_candidates)",
    "hnsw": "ef_search, or M and ef_construction",
}


class RecallWarning(UserWarning):
    """An approximate graph's estimated recall stayed below its ``target_recall``.

    ``estimate``, ``interval`` and ``target`` carry the figures of the message.
    """

    def __init__(self, message: str, estimate: float, interval: tuple[float, float], target: float):
        super().__init__(message)
        self.estimate, self.interval, self.target = estimate, interval, target


def announce_recall(graph: KnnGraph, method: str, *, skip: tuple[str, ...] = ()) -> None:
    """Warns with :class:`RecallWarning` when ``graph`` was built towards a target that its interval falls below."""
    warn_below_target(method, graph.recall_estimate, graph.recall_interval, graph.recall_target, skip=skip)


def warn_below_target(method: str, estimate: float | None, interval: tuple[float, float] | None,
                      target: float | None, *, skip: tuple[str, ...] = ()) -> None:
    """Warns with :class:`RecallWarning` when the estimate does not meet ``target`` as the builds judge it (the
    lower end of ``interval`` is below it and a sampled row missed a neighbour); frames in the files or folders
    of ``skip`` are passed over too when the warning looks for the caller's line."""
    if target is None or interval is None or _meets_target(estimate, interval[0], target):
        return
    lever = _LEVERS.get(method, "the index parameters")
    message = (f"{method} graph: estimated recall {estimate:.3f} (95 % interval {interval[0]:.3f} to "
               f"{interval[1]:.3f}) is below target_recall={target:g} after the refinement budget; raise {lever}, "
               f"or pass target_recall=None to skip the estimate")
    warnings.warn(RecallWarning(message, estimate, interval, target), skip_file_prefixes=(_PACKAGE_DIR, *skip))


def announcing(build, default_method: str):
    """``build`` (a graph function taking ``method``) followed by :func:`announce_recall` of its graph."""

    @functools.wraps(build)
    def wrapper(*args, **kwargs):
        graph = build(*args, **kwargs)
        method = kwargs.get("method", args[2] if len(args) > 2 else default_method)
        announce_recall(graph, method)
        return graph

    return wrapper
