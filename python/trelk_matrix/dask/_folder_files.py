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
import stat
import time
import uuid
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


def new_temp_file(directory, prefix, suffix, replaces):
    """(fd, path) of a new file under a unique temporary name in `directory`, to be renamed over `replaces`.

    The folder is shared with the workers and with colleagues (they may run as other users), so the file gets
    the permission bits of the file it replaces, or those of any new file (0666 less the umask) when there is
    none, as the index pair's files do; tempfile.mkstemp's owner-only 0600 would lock them out."""
    while True:
        path = os.path.join(directory, f"{prefix}{uuid.uuid4().hex[:12]}{suffix}")
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
            break
        except FileExistsError:
            continue
    try:
        os.chmod(fd, stat.S_IMODE(os.stat(replaces).st_mode))
    except FileNotFoundError:
        pass
    except BaseException:
        os.close(fd)
        remove_quietly(path)
        raise
    return fd, path


def write_json_atomically(path, document):
    write_atomically(path, json.dumps(document, indent=1, sort_keys=True).encode("utf-8"))


def write_atomically(path, data):
    """Replaces the file at ``path`` by ``data`` (bytes) in one rename, synced first; on any failure the
    temporary file is removed and ``path`` is left as it was."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = new_temp_file(directory, ".manifest-", ".tmp", path)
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
