"""What ``knn_graph`` checks before it searches: the mistakes a user makes meet a message in knn_graph's own terms,
not one from a layer underneath."""

from __future__ import annotations

from numbers import Integral

import numpy as np
import scipy.sparse as sp

from . import trelk_matrix_py as _native
from ._argument_hints import parameters_of

# Keywords of other libraries (scikit-learn, scanpy, the compiled calls) and knn_graph's own word for each.
_OTHER_SPELLINGS = {
    "method": "algorithm",
    "n_jobs": "num_threads",
    "n_neighbors": "k",
    "random_state": "random_seed",
    "n_iters": "max_iterations",
}
_THREADS = "num_threads=0, the default, uses every core (OMP_NUM_THREADS lowers it); a positive count that many"
# What knn_graph passes to the builders itself.
_OWN = {"matrix", "data", "k", "method", "num_threads", "progress", "metric"}


def _builder_options(native) -> set[str]:
    return {name for name, _ in parameters_of(native)} - _OWN


def options_for(options: dict, native) -> dict:
    """The ``options`` the builder ``native`` takes. An option only the other builder takes belongs to a search
    this call did not choose and is left out, as the transformer leaves out the parameters of the search it did
    not run; a name neither takes is a TypeError naming the right one."""
    known = _builder_options(_native.build_knn_graph) | _builder_options(_native.build_knn_graph_dense)
    for name in options:
        if name in known:
            continue
        if name in _OTHER_SPELLINGS:
            right = _OTHER_SPELLINGS[name]
            hint = f" ({_THREADS})" if right == "num_threads" else ""
            raise TypeError(f"knn_graph() takes {right}=, not {name}={hint}")
        raise TypeError(f"knn_graph() got an unexpected keyword argument {name!r}; it takes algorithm, use_rep, "
                        f"metric, num_threads, progress and the options of build_knn_graph_dense and "
                        f"build_knn_graph: {', '.join(sorted(known))}")
    accepted = _builder_options(native)
    return {name: value for name, value in options.items() if name in accepted}


def check_k(k, n_rows: int) -> int:
    """``k`` as an int when the rows have that many other rows, as the transformer asks of ``n_neighbors``."""
    if isinstance(k, bool) or not isinstance(k, Integral):
        raise TypeError(f"knn_graph: k must be an integer, got {type(k).__name__} {k!r}")
    if k < 1:
        raise ValueError(f"knn_graph: k must be at least 1, got {k}")
    if k >= n_rows:
        raise ValueError(f"knn_graph: expected k < n_rows (a row is not its own neighbour), but k = {k}, "
                         f"n_rows = {n_rows}" + (f"; use k <= {n_rows - 1}" if n_rows > 1 else ""))
    return int(k)


def check_real(rows) -> None:
    """Refuses complex values, which a conversion to float32 would cut to their real part with only a warning."""
    if np.issubdtype(rows.dtype, np.complexfloating):
        raise TypeError(f"knn_graph: X holds complex values ({rows.dtype}); pass real ones, such as np.abs(X) or "
                        f"X.real")


def check_finite(rows) -> None:
    """Names the first row that holds a non-finite value."""
    values = rows.data if sp.issparse(rows) else rows
    if not np.issubdtype(values.dtype, np.floating):
        return
    # A float64 sum of the values overflows only when one of them is not finite; the rows are scanned only then.
    if np.isfinite(values.sum(dtype=np.float64)):
        return
    if sp.issparse(rows):
        bad = int(np.flatnonzero(~np.isfinite(values))[0])
        row = int(np.searchsorted(rows.indptr, bad, side="right")) - 1
        value = values[bad]
    else:
        finite = np.isfinite(values)
        row = int(np.flatnonzero(~finite.all(axis=1))[0])
        value = values[row][~finite[row]][0]
    raise ValueError(f"knn_graph: row {row} of X contains a non-finite value ({value}); remove the row or "
                     f"replace the value")
