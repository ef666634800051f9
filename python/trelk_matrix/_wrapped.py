"""Every compiled callable the package puts a Python layer around, in one table.

A wrapper names the fix for an argument of the wrong kind (``_argument_hints``),
turns a missing or unreadable index file into an :class:`IndexFileError`
(``_file_diagnosis``), or warns when a graph misses its recall target
(``recall``). The methods are wrapped in place on the compiled classes, the
graph functions under their own names in the package; each compiled original
stays reachable through :func:`compiled` (and as the wrapper's ``__wrapped__``).
"""

from __future__ import annotations

from . import trelk_matrix_py as _native
from ._argument_hints import explain_arguments, parameters_of
from ._file_diagnosis import diagnose_load, diagnose_save, explain_files
from .recall import announcing
from .trelk_matrix_py import BlockCSR, HnswIndex


def _announcing(default_method: str):
    def wrap(native):
        return announcing(explain_arguments(native), default_method,
                          tuple(name for name, _ in parameters_of(native)))
    return wrap


# (owner, name, how it is wrapped, whether it is a static method). The path is
# the first argument of load_index, and the second of the method save_index.
_TABLE = (
    (HnswIndex, "add_dense", explain_arguments, False),
    (HnswIndex, "add_csr", explain_arguments, False),
    (HnswIndex, "query_dense", explain_arguments, False),
    (HnswIndex, "query_csr", explain_arguments, False),
    (HnswIndex, "save_index", lambda m: explain_files(explain_arguments(m), diagnose_save, 1), False),
    (HnswIndex, "load_index", lambda m: explain_files(explain_arguments(m), diagnose_load, 0), True),
    (BlockCSR, "from_scipy_csr", explain_arguments, True),
    (_native, "build_knn_graph", _announcing("brute"), False),
    (_native, "build_knn_graph_dense", _announcing("hnsw"), False),
)

_ORIGINALS = {(owner.__name__, name): getattr(owner, name) for owner, name, _, _ in _TABLE}
_WRAPPERS = {(owner.__name__, name): wrap(_ORIGINALS[owner.__name__, name]) for owner, name, wrap, _ in _TABLE}


def compiled(owner: str, name: str):
    """The compiled callable behind the package's ``owner.name`` (``owner`` a class name, or
    'trelk_matrix.trelk_matrix_py' for a module function)."""
    return _ORIGINALS[owner, name]


def install() -> None:
    """Puts the wrappers on the compiled classes' methods (once per process: the table keeps the originals)."""
    for owner, name, _, static in _TABLE:
        if owner is _native:
            continue  # module functions are the package's names below, not patched into the compiled module
        wrapper = _WRAPPERS[owner.__name__, name]
        setattr(owner, name, staticmethod(wrapper) if static else wrapper)


# The package's graph functions: the compiled ones behind the same explanation,
# warning when an approximate graph misses its recall target.
build_knn_graph = _WRAPPERS[_native.__name__, "build_knn_graph"]
build_knn_graph_dense = _WRAPPERS[_native.__name__, "build_knn_graph_dense"]
