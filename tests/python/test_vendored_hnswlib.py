"""The vendored hnswlib headers are exactly the files of the pinned release.

The build compiles against third_party/ without downloading anything, so the
manifest written when the headers were vendored is what vouches for them: a
header edited by hand, a file added beside them or one gone missing fails here.
"""

import hashlib
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
VENDORED = ROOT / "third_party" / "hnswlib-0.8.0"


def _manifest():
    entries = {}
    for line in (VENDORED / "SHA256SUMS").read_text().splitlines():
        digest, name = line.split("  ", 1)
        entries[name] = digest
    return entries


def test_every_vendored_file_matches_its_recorded_sha256():
    manifest = _manifest()
    assert "LICENSE" in manifest and "hnswlib/hnswlib.h" in manifest
    for name, digest in manifest.items():
        assert hashlib.sha256((VENDORED / name).read_bytes()).hexdigest() == digest, name


def test_the_folder_holds_nothing_the_manifest_does_not_vouch_for():
    on_disk = {p.relative_to(VENDORED).as_posix() for p in VENDORED.rglob("*") if p.is_file()}
    assert on_disk - {"SHA256SUMS"} == set(_manifest())
