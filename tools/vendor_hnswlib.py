"""Vendor hnswlib's headers from its pinned source distribution.

hnswlib is header-only, so the build needs nothing of it but the headers,
which live in the repository under third_party/ (with the licence and a
sha256 manifest) so that `pip install .` and `python -m build` need no
download of their own. This script is how that folder was made, and how it
is remade when the pinned version changes:

    python tools/vendor_hnswlib.py third_party

The archive is downloaded with pip, checked against a pinned sha256, and only
the named files are unpacked (by name, never by the paths the archive claims).
"""

import hashlib
import pathlib
import subprocess
import sys
import tarfile
import tempfile

VERSION = "0.8.0"
ARCHIVE_SHA256 = "cb6d037eedebb34a7134e7dc78966441dfd04c9cf5ee93911be911ced951c44c"
HEADERS = (
    "bruteforce.h",
    "hnswalg.h",
    "hnswlib.h",
    "space_ip.h",
    "space_l2.h",
    "stop_condition.h",
    "visited_list_pool.h",
)
MANIFEST = "SHA256SUMS"


def vendored_files() -> list[tuple[str, str]]:
    """(path inside the archive, path inside the vendored folder) of every file kept."""
    files = [(f"hnswlib-{VERSION}/LICENSE", "LICENSE")]
    files += [(f"hnswlib-{VERSION}/hnswlib/{name}", f"hnswlib/{name}") for name in HEADERS]
    return files


def main(dest: pathlib.Path) -> None:
    target = dest / f"hnswlib-{VERSION}"
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(
            [sys.executable, "-m", "pip", "download", "--quiet", "--no-deps",
             "--no-binary", "hnswlib", f"hnswlib=={VERSION}", "-d", tmp],
            check=True,
        )
        archive = pathlib.Path(tmp) / f"hnswlib-{VERSION}.tar.gz"
        digest = hashlib.sha256(archive.read_bytes()).hexdigest()
        if digest != ARCHIVE_SHA256:
            sys.exit(f"hnswlib-{VERSION}.tar.gz has sha256 {digest}, expected {ARCHIVE_SHA256}; refusing to use it")
        lines = []
        with tarfile.open(archive, "r:gz") as tar:
            for member_name, relative in vendored_files():
                member = tar.getmember(member_name)
                if not member.isfile():
                    sys.exit(f"hnswlib archive entry {member_name} is not a regular file")
                content = tar.extractfile(member).read()
                out = target / relative
                out.parent.mkdir(parents=True, exist_ok=True)
                out.write_bytes(content)
                lines.append(f"{hashlib.sha256(content).hexdigest()}  {relative}\n")
    (target / MANIFEST).write_text("".join(lines))


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]))
