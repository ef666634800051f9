"""Writing a folder of result files safely: checksums, a manifest replaced
atomically, and a lock file that keeps two writers out of one folder.

The lock is a file created exclusively, which holds across processes and on
shared file systems where advisory locks may not; it names its holder, so a
lock left by a killed process can be recognised and removed by hand."""

import contextlib
import hashlib
import json
import os
import socket
import tempfile
import time
import zlib

LOCK = ".trelk-write.lock"
_HASH_PIECE = 1 << 20


def file_digest(path):
    """(bytes, CRC-32, sha256 hex) of a file, read in 1 MiB pieces."""
    sha = hashlib.sha256()
    crc = 0
    size = 0
    with open(path, "rb") as f:
        while piece := f.read(_HASH_PIECE):
            sha.update(piece)
            crc = zlib.crc32(piece, crc)
            size += len(piece)
    return size, crc, sha.hexdigest()


def write_json_atomically(path, document):
    write_atomically(path, json.dumps(document, indent=1, sort_keys=True).encode("utf-8"))


def write_atomically(path, data):
    """Replaces the file at ``path`` by ``data`` (bytes) in one rename, synced first; on any failure the
    temporary file is removed and ``path`` is left as it was."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".manifest-", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        remove_quietly(tmp)
        raise


def remove_quietly(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


@contextlib.contextmanager
def folder_lock(directory, caller):
    """Holds the folder's write lock for the block, or raises RuntimeError
    naming the holder when another writer has it."""
    path = os.path.join(directory, LOCK)
    holder = f"process {os.getpid()} on {socket.gethostname()} since {time.strftime('%Y-%m-%d %H:%M:%S')}"
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    except FileExistsError:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                other = f.read().strip() or "an unknown writer"
        except OSError:
            other = "an unknown writer"
        raise RuntimeError(
            f"{caller}: '{directory}' is being written by {other} (lock file '{path}'); wait for it to finish, "
            f"or remove the lock file if that writer is no longer running"
        ) from None
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(holder + "\n")
        yield
    finally:
        remove_quietly(path)
