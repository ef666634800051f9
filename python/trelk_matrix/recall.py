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

from . import trelk_matrix_py as _native
from .trelk_matrix_py import KnnGraph

# Frames inside the package are skipped, so a warning names the line that
# called into it, through any number of the package's own layers.
_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__)) + os.sep


class RecallWarning(UserWarning):
    """An approximate graph's estimated recall stayed below its ``target_recall``.

    ``estimate``, ``interval`` and ``target`` carry the figures of the message;
    ``advice`` maps each parameter the message names, in the spelling of the
    call or object that warned, to the value it suggests trying.
    """

    def __init__(self, message: str, estimate: float, interval: tuple[float, float], target: float,
                 advice: dict[str, int] | None = None):
        super().__init__(message)
        self.estimate, self.interval, self.target = estimate, interval, target
        self.advice = dict(advice or {})


def _given(value) -> int:
    # None (the transformer's "not given") and 0 (the compiled calls') both mean: derived.
    return 0 if value is None else int(value)


def refinement_advice(method: str, n: int, k: int, given: dict, names: dict[str, str] | None = None,
                      dim: int = 0) -> list[tuple[str, str, int]]:
    """(name, what it is now, value to try) of each parameter that raises ``method``'s recall, most effective
    first, for a build of ``k`` neighbours over ``n`` rows of ``dim`` columns called with the parameters
    ``given`` (the compiled calls' names; absent, None or 0 where the build derives them). ``names`` maps a
    compiled name to the caller's spelling of it.

    Each value to try is twice where the build started (NN-descent's refinement already widened its lists that
    far, but a build that starts there widens them further), or twice where the refinement's queries reached.
    When the memory ceiling kept NN-descent from its widest refinement step (known given ``dim``), the ceiling
    comes first, at what that step needs: a wider start would need more still."""
    spell = (names or {}).get
    # The ceiling, and the threads whose buffers count against it, as the build resolved them.
    memory = {name: int(given[name]) for name in ("max_index_bytes", "num_threads") if given.get(name) is not None}
    reach = _native._refinement_reach(n, k, internal_degree=_given(given.get("internal_degree")),
                                      max_candidates=_given(given.get("max_candidates")),
                                      ef_search=_given(given.get("ef_search")), dim=int(dim), **memory)
    if method == "nndescent":
        degree = reach["internal_degree"]
        derived = "" if given.get("internal_degree") else ", derived from n and k"
        levers = []
        if reach["refinement_bytes"] > reach["max_index_bytes"]:
            levers.append((spell("max_index_bytes", "max_index_bytes"),
                           f"now {reach['max_index_bytes']:.3g}, below the {reach['refinement_bytes']:.3g} the "
                           f"widest refinement step needs", reach["refinement_bytes"]))
        levers.append((spell("internal_degree", "internal_degree"), f"now {degree}{derived}", 2 * degree))
        if given.get("max_candidates"):
            # A pool the caller fixed does not follow the degree by itself.
            levers.append((spell("max_candidates", "max_candidates"), f"now {reach['max_candidates']}",
                           2 * reach["max_candidates"]))
        return levers
    breadth, widest = reach["ef_search"], reach["widest_ef_search"]
    m = int(given.get("M") or _native.hnsw_defaults()["M"])
    levers = []
    if widest < n:
        levers.append((spell("ef_search", "ef_search"), f"now {breadth}, queried again up to {widest}",
                       min(2 * widest, n)))
    levers.append((spell("M", "M"), f"now {m}", 2 * m))
    return levers


def announce_recall(graph: KnnGraph, method: str, *, n: int, k: int, given: dict, names: dict[str, str] | None = None,
                    skip: tuple[str, ...] = (), dim: int = 0) -> None:
    """Warns with :class:`RecallWarning` when ``graph`` was built towards a target that its interval falls below;
    the rest is :func:`refinement_advice`'s."""
    if _misses(graph.recall_estimate, graph.recall_interval, graph.recall_target):
        warn_below_target(method, graph.recall_estimate, graph.recall_interval, graph.recall_target,
                          refinement_advice(method, n, k, given, names, dim), skip=skip)


def announce_index_query(estimate: float, interval: tuple[float, float], target: float, n: int, k: int,
                         ef_search: int, m: int) -> None:
    """Warns with :class:`RecallWarning` when a query of an ``HnswIndex`` of ``n`` rows toward ``target`` missed it
    (the compiled query calls this); the levers are named as the index spells them: its breadth is ``set_ef``."""
    warn_below_target("hnsw query", estimate, interval, target,
                      refinement_advice("hnsw", n, k, {"ef_search": ef_search, "M": m}, {"ef_search": "set_ef"}))


def _misses(estimate, interval, target) -> bool:
    # The builds' rule (a perfect sample meets any target), so the warning never contradicts the refinement.
    return target is not None and interval is not None and not _native._meets_target(estimate, interval[0], target)


def warn_below_target(method: str, estimate: float | None, interval: tuple[float, float] | None,
                      target: float | None, levers: list[tuple[str, str, int]], *,
                      skip: tuple[str, ...] = ()) -> None:
    """Warns with :class:`RecallWarning` when the estimate does not meet ``target`` as the builds judge it (the
    lower end of ``interval`` is below it and a sampled row missed a neighbour), naming the ``levers``
    (:func:`refinement_advice`); frames in the files or folders of ``skip`` are passed over too when the warning
    looks for the caller's line."""
    if not _misses(estimate, interval, target):
        return
    low, high = interval
    raise_ = " or ".join(f"{name} ({now}; try {name}={value})" for name, now, value in levers)
    message = (f"{method} graph: estimated recall {estimate:.3f}, but the lower end of its 95 % interval "
               f"({low:.3f} to {high:.3f}) is below target_recall={target:g} after the refinement budget; raise "
               f"{raise_}, or pass target_recall=None to skip the estimate")
    advice = {name: value for name, _, value in levers}
    warnings.warn(RecallWarning(message, estimate, interval, target, advice),
                  skip_file_prefixes=(_PACKAGE_DIR, *skip))


def _rows(matrix) -> int:
    shape = getattr(matrix, "shape", None)
    return int(shape[0]) if shape is not None else len(matrix)


def _columns(matrix) -> int:
    shape = getattr(matrix, "shape", None)
    return int(shape[1]) if shape is not None and len(shape) == 2 else 0


def announcing(build, default_method: str, parameters: tuple[str, ...]):
    """``build`` (a graph function taking ``method``, whose parameters in order are ``parameters``, the matrix
    first and ``k`` second) followed by :func:`announce_recall` of its graph."""

    @functools.wraps(build)
    def wrapper(*args, **kwargs):
        graph = build(*args, **kwargs)
        if _misses(graph.recall_estimate, graph.recall_interval, graph.recall_target):
            given = dict(zip(parameters, args))
            given.update(kwargs)
            matrix = given[parameters[0]]
            announce_recall(graph, given.get("method", default_method), n=_rows(matrix), k=int(given["k"]),
                            given=given, dim=_columns(matrix))
        return graph

    return wrapper
