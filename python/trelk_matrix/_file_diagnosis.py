"""What is wrong with the path a failed ``save_index`` or ``load_index`` was given.

Only failures are diagnosed, after the compiled call refused them: a call
that succeeds never runs any of this.
"""

from __future__ import annotations

import errno
import functools
import os

from ._sidecar import payload_of_sidecar, sidecar_path
from .errors import (IndexFileError, IndexFileNotFoundError, IndexIsADirectoryError, IndexNotADirectoryError,
                     IndexPermissionError)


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


def explain_files(method, diagnose, path_position: int):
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
