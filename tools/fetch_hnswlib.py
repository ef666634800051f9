"""Fetch hnswlib's headers from its pinned source distribution.

The archive is downloaded with pip, checked against a pinned sha256, and only
the header files are unpacked (by name, never by the paths the archive
claims) into the ignored folder the build reads them from.
"""

import hashlib
import pathlib
import subprocess
import sys
import tarfile
import tempfile

VERSION = "0.8.0"
SHA256 = "cb6d037eedebb34a7134e7dc78966441dfd04c9cf5ee93911be911ced951c44c"
HEADERS = (
    "bruteforce.h",
    "hnswalg.h",
    "hnswlib.h",
    "space_ip.h",
    "space_l2.h",
    "stop_condition.h",
    "visited_list_pool.h",
)


def main(dest: pathlib.Path) -> None:
    target = dest / f"hnswlib-{VERSION}" / "hnswlib"
    stamp = target / ".sha256"
    if stamp.exists() and stamp.read_text().strip() == SHA256:
        return
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(
            [sys.executable, "-m", "pip", "download", "--quiet", "--no-deps",
             "--no-binary", "hnswlib", f"hnswlib=={VERSION}", "-d", tmp],
            check=True,
        )
        archive = pathlib.Path(tmp) / f"hnswlib-{VERSION}.tar.gz"
        digest = hashlib.sha256(archive.read_bytes()).hexdigest()
        if digest != SHA256:
            sys.exit(f"hnswlib-{VERSION}.tar.gz has sha256 {digest}, expected {SHA256}; refusing to use it")
        target.mkdir(parents=True, exist_ok=True)
        with tarfile.open(archive, "r:gz") as tar:
            for name in HEADERS:
                member = tar.getmember(f"hnswlib-{VERSION}/hnswlib/{name}")
                if not member.isfile():
                    sys.exit(f"hnswlib archive entry {name} is not a regular file")
                (target / name).write_bytes(tar.extractfile(member).read())
    stamp.write_text(SHA256 + "\n")


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]))
