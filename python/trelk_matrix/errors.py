"""Errors that name the fix.

The compiled calls keep their own exceptions; this layer only rewrites the two
kinds of failure a new user meets first into messages about what they passed:

- an argument of the wrong kind, which the binding refuses with a TypeError
  listing its whole signature, becomes a TypeError naming the call that takes
  that kind (a SciPy matrix where a ``BlockCSR`` is wanted, and so on);
- a missing file or folder in ``save_index``/``load_index``, which the native
  code reports as a RuntimeError about the file it tried to open, becomes an
  :class:`IndexFileError` that is also the matching ``OSError`` subclass, so
  ``except FileNotFoundError`` works, whose message says first what is wrong
  with the path the user gave and then repeats the native message.

Only failures are diagnosed, after the compiled call refused them: a call
that succeeds never runs any of this.
"""

from __future__ import annotations

import errno
import functools
import os
import re

import numpy as np
import scipy.sparse as sp

from . import trelk_matrix_py as _native
from ._sidecar import payload_of_sidecar, sidecar_path
from .recall import announcing
from .trelk_matrix_py import BlockCSR, HnswIndex


# ---- file errors --------------------------------------------------------------------


class IndexFileError(RuntimeError, OSError):
    """An index file pair could not be read or written; also the matching ``OSError`` subclass.

    ``filename`` is the path the caller gave and ``errno`` the matching error
    number; the message says what is wrong with it.
    """

    def __init__(self, code: int, message: str, filename: str):
        super().__init__(code, message, filename)
        # Set by hand: RuntimeError comes first in the bases, and its
        # initialiser does not fill in OSError's fields.
        self.errno, self.strerror, self.filename = code, message, filename

    def __str__(self) -> str:
        return self.strerror


class IndexFileNotFoundError(IndexFileError, FileNotFoundError):
    """The index file, its sidecar or its folder does not exist."""


class IndexPermissionError(IndexFileError, PermissionError):
    """The index file, its sidecar or its folder may not be read or written."""


class IndexIsADirectoryError(IndexFileError, IsADirectoryError):
    """The path names a folder, not an index file."""


class IndexNotADirectoryError(IndexFileError, NotADirectoryError):
    """A part of the path that should be a folder is a file."""


def _folder_problem(call: str, given: str, folder: str, *, write: bool) -> IndexFileError | None:
    """What is wrong with the folder an index file lives in, if anything."""
    shown = repr(given)
    probe = folder
    while not os.path.lexists(probe) and os.path.dirname(probe) != probe:
        probe = os.path.dirname(probe)
    if os.path.lexists(probe) and not os.path.isdir(probe):
        return IndexNotADirectoryError(errno.ENOTDIR, f"{call}: {shown}: {probe!r} is a file, not a folder", given)
    if not os.path.isdir(folder):
        return IndexFileNotFoundError(errno.ENOENT, f"{call}: {shown}: no such folder {folder!r}"
                                      + ("; create it first" if write else ""), given)
    if not os.access(folder, (os.W_OK | os.X_OK) if write else os.X_OK):
        return IndexPermissionError(errno.EACCES, f"{call}: {shown}: no permission to "
                                    f"{'write into' if write else 'enter'} the folder {folder!r}", given)
    return None


def diagnose_load(path, native_message: str) -> IndexFileError | None:
    """The file error behind a failed ``load_index(path)``, or None when the files are there.

    A missing sidecar beside an existing index file keeps the native message,
    which already names the sidecar and why it is needed."""
    given = os.fsdecode(os.fspath(path))
    shown = repr(given)
    sidecar = sidecar_path(given)
    payload = payload_of_sidecar(given)
    if payload is not None and os.path.isfile(given) and not os.path.lexists(sidecar):
        return IndexFileNotFoundError(
            errno.ENOENT, f"load_index: {shown} is the sidecar, not the index: pass "
            f"{payload!r}, and the sidecar is found beside it", given)
    folder = os.path.dirname(os.path.abspath(given))
    problem = _folder_problem("load_index", given, folder, write=False)
    if problem is not None:
        return problem
    if os.path.isdir(given):
        return IndexIsADirectoryError(errno.EISDIR, f"load_index: {shown} is a folder; pass the index file "
                                      f"save_index wrote", given)
    for name, message in ((given, f"load_index: {shown}: no such file"), (sidecar, native_message)):
        if not os.path.exists(name):
            return IndexFileNotFoundError(errno.ENOENT, message, given)
        if not os.access(name, os.R_OK):
            return IndexPermissionError(errno.EACCES, f"load_index: {shown}: no permission to read {name!r}",
                                        given)
    return None


def diagnose_save(path, native_message: str) -> IndexFileError | None:
    """The file error behind a failed ``save_index(path)``, or None when the target looks writable."""
    given = os.fsdecode(os.fspath(path))
    shown = repr(given)
    problem = _folder_problem("save_index", given, os.path.dirname(os.path.abspath(given)), write=True)
    if problem is not None:
        return problem
    if os.path.isdir(given):
        return IndexIsADirectoryError(errno.EISDIR, f"save_index: {shown} is a folder; pass a file name inside "
                                      f"it, such as {os.path.join(given, 'index.hnsw')!r}", given)
    return None


# ---- argument kinds -----------------------------------------------------------------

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


def _parameters(native) -> tuple[tuple[str, str], ...]:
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
    parameters = _parameters(native)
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


def _explain_files(method, diagnose, path_position: int):
    @functools.wraps(method)
    def wrapper(*args, **kwargs):
        try:
            return method(*args, **kwargs)
        except RuntimeError as error:
            path = kwargs.get("path", args[path_position] if len(args) > path_position else None)
            try:
                problem = diagnose(path, str(error)) if path is not None else None
            except (TypeError, ValueError):  # a path the file system cannot take: keep the native message
                problem = None
            if problem is None:
                raise
            native = str(error)
            if problem.strerror != native:
                # The native message stays in full after the diagnosis, so
                # what the loader or saver itself reported is not lost.
                problem.strerror = f"{problem.strerror} ({native})"
                problem.args = (problem.errno, problem.strerror, problem.filename)
            raise problem from None

    return wrapper


_installed = False


def install() -> None:
    """Puts the explaining wrappers on the classes' methods (once per process)."""
    global _installed
    if _installed:
        return
    _installed = True
    for name in ("add_dense", "add_csr", "query_dense", "query_csr"):
        setattr(HnswIndex, name, explain_arguments(getattr(HnswIndex, name)))
    HnswIndex.save_index = _explain_files(explain_arguments(HnswIndex.save_index), diagnose_save, 1)
    HnswIndex.load_index = staticmethod(_explain_files(explain_arguments(HnswIndex.load_index), diagnose_load, 0))
    BlockCSR.from_scipy_csr = staticmethod(explain_arguments(BlockCSR.from_scipy_csr))


# The package's graph functions: the compiled ones behind the same explanation,
# warning when an approximate graph misses its recall target.
build_knn_graph = announcing(explain_arguments(_native.build_knn_graph), "brute",
                             tuple(name for name, _ in _parameters(_native.build_knn_graph)))
build_knn_graph_dense = announcing(explain_arguments(_native.build_knn_graph_dense), "hnsw",
                                   tuple(name for name, _ in _parameters(_native.build_knn_graph_dense)))
