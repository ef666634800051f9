"""The package's own exceptions for index files.

The compiled calls keep their own exceptions. A missing file or folder in
``save_index``/``load_index``, which the native code reports as a RuntimeError
about the file it tried to open, becomes an :class:`IndexFileError` that is
also the matching ``OSError`` subclass, so ``except FileNotFoundError`` works;
``_file_diagnosis`` tells which, and ``_wrapped`` puts it on the calls.
"""

from __future__ import annotations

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
