"""Arguments of the wrong kind, named with the fix.

The binding refuses an argument of the wrong kind with a TypeError listing
its whole signature; the wrapper here replaces the listing with a hint naming
the call that takes that kind (a SciPy matrix where a ``BlockCSR`` is wanted,
and so on). A call that succeeds never runs any of this.
"""

from __future__ import annotations

import functools
import re

import numpy as np
import scipy.sparse as sp

from .trelk_matrix_py import BlockCSR

_INTEGER = "typing.SupportsInt | typing.SupportsIndex"
_SIGNED = {"num_threads": (-(2**31), 2**31 - 1)}
_MAKE_BLOCK_CSR = "trelk_matrix.to_block_csr(X) makes a BlockCSR from a SciPy matrix"
_FROM_ANNDATA = "pass a matrix of it (adata.obsm['X_pca'] or adata.X), or use knn_graph(adata, k, use_rep='X_pca')"

# What to say when a parameter gets a kind it does not take: {(call, parameter): {kind: hint}}.
_KIND_HINTS = {
    ("build_knn_graph", "matrix"): {
        "sparse": f"{_MAKE_BLOCK_CSR}, or use knn_graph(X, k)",
        "dense": "pass a dense float32 array to build_knn_graph_dense, or use knn_graph",
    },
    ("build_knn_graph_dense", "data"): {
        "sparse": f"pass a SciPy matrix to knn_graph, or to build_knn_graph as a BlockCSR ({_MAKE_BLOCK_CSR})",
        "BlockCSR": "pass a BlockCSR to build_knn_graph",
    },
    ("add_csr", "matrix"): {
        "sparse": f"{_MAKE_BLOCK_CSR}",
        "dense": "pass a dense array to add_dense",
    },
    ("add_dense", "data"): {
        "sparse": f"pass it to add_csr as a BlockCSR ({_MAKE_BLOCK_CSR})",
        "BlockCSR": "pass a BlockCSR to add_csr",
    },
    ("query_csr", "matrix"): {
        "sparse": f"{_MAKE_BLOCK_CSR}",
        "dense": "pass a dense array to query_dense",
    },
    ("query_dense", "data"): {
        "sparse": f"pass it to query_csr as a BlockCSR ({_MAKE_BLOCK_CSR})",
        "BlockCSR": "pass a BlockCSR to query_csr",
    },
    ("from_scipy_csr", "data"): {
        "sparse": "from_scipy_csr takes the buffers (x.data, x.indices, x.indptr, *x.shape); "
                  "trelk_matrix.to_block_csr(x) takes the matrix itself",
        "dense": "from_scipy_csr takes the 1-D buffers of a CSR matrix; trelk_matrix.to_block_csr(x) takes a "
                 "whole 2-D array or SciPy matrix",
    },
}


def _kind(value) -> str:
    if sp.issparse(value):
        return "sparse"
    if isinstance(value, BlockCSR):
        return "BlockCSR"
    if type(value).__name__ == "AnnData":
        return "AnnData"
    if isinstance(value, np.ndarray) or hasattr(value, "__array__"):
        return "dense"
    return type(value).__name__


def _kind_phrase(value) -> str:
    if sp.issparse(value):
        return f"a SciPy {type(value).__name__}"
    if isinstance(value, np.ndarray):
        return f"a {value.ndim}-D NumPy array"
    return f"a {type(value).__name__}"


def parameters_of(native) -> tuple[tuple[str, str], ...]:
    """(name, annotation) of each parameter, read from the signature line the binding puts first in its docstring."""
    first = (native.__doc__ or "").splitlines()[0] if native.__doc__ else ""
    if "(" not in first or ") ->" not in first:
        return ()
    inside = first[first.index("(") + 1: first.rindex(") ->")]
    parameters = []
    for part in re.split(r", (?=\w+: )", inside):
        name, _, rest = part.partition(": ")
        parameters.append((name, rest.split(" = ")[0]))
    return tuple(parameters)


def _integer_problem(name: str, annotation: str, value) -> str | None:
    if annotation != _INTEGER or value is None:
        return None
    if isinstance(value, (float, np.floating)):
        return f"{name} must be an integer, got {value!r}"
    try:
        number = int(value.__index__()) if hasattr(value, "__index__") else None
    except TypeError:
        number = None
    if number is None:
        return f"{name} must be an integer, got {type(value).__name__} {value!r}"
    low, high = _SIGNED.get(name, (0, 2**64 - 1))
    if not low <= number <= high:
        if low == 0:
            return f"{name} must be a non-negative integer, got {number}"
        return f"{name} must lie in [{low}, {high}], got {number}"
    return None


def argument_hint(call: str, native, args, kwargs) -> str | None:
    """A short account of the argument the binding refused, or None when none is recognised."""
    parameters = parameters_of(native)
    given = dict(zip((name for name, _ in parameters), args))
    given.update(kwargs)
    for name, annotation in parameters:
        if name not in given:
            continue
        value = given[name]
        hints = _KIND_HINTS.get((call, name))
        if hints is not None:
            kind = _kind(value)
            if kind == "AnnData":
                return f"{name} is an AnnData: {_FROM_ANNDATA}"
            if kind in hints:
                return f"{name} is {_kind_phrase(value)}: {hints[kind]}"
        problem = _integer_problem(name, annotation, value)
        if problem is not None:
            return problem
    return None


def _refused_arguments(error: TypeError, call: str) -> bool:
    return str(error).startswith(f"{call}(): incompatible function arguments")


def explain_arguments(native, call: str | None = None):
    """``native`` behind a wrapper whose TypeError for arguments of the wrong kind names the fix.

    The message keeps the binding's opening ("call(): incompatible function
    arguments.") and replaces the signature listing with the hint; the
    original error stays available as ``__context__``.
    """
    call = call or native.__name__

    @functools.wraps(native)
    def wrapper(*args, **kwargs):
        try:
            return native(*args, **kwargs)
        except TypeError as error:
            if not _refused_arguments(error, call):
                raise
            hint = argument_hint(call, native, args, kwargs)
            if hint is None:
                raise
            raise TypeError(f"{call}(): incompatible function arguments. {hint}") from None

    return wrapper
