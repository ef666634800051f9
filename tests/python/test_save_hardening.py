"""Saving over what is already at a path: links are written through, special files are refused, modes are
kept, names near the file-name limit work, and racing saves always leave one whole pair."""

import os
import stat
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import trelk_matrix as tm

DIM = 6


def rows_of(tag, n=40):
    seed = sum(tag.encode())
    return np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)


def small_index(tag, n=40):
    """An index whose labels all start with `tag` and whose rows derive from it, so a load tells whose save it is."""
    index = tm.HnswIndex(DIM, n)
    index.add_dense(rows_of(tag, n))
    index.set_labels([f"{tag}-{i}" for i in range(n)])
    return index


def whole_pair_tag(path):
    """The tag of the one save the pair at `path` comes from. A mixed pair fails its checksum here, or holds the
    labels of one save beside the graph of the other."""
    index = tm.HnswIndex.load_index(path)
    tags = {label.split("-")[0] for label in index.labels}
    assert len(tags) == 1, tags
    tag = tags.pop()
    ids, sims, _ = index.query_dense(rows_of(tag, len(index))[:5], 1, num_threads=1).to_numpy()
    assert ids.tolist() == list(range(5)) and np.all(sims > 0.999), (tag, ids, sims)
    return tag


def run_with_timeout(fn, seconds=30):
    """Runs fn in a daemon thread so that a call blocking on a FIFO fails the test instead of hanging it."""
    outcome = {}

    def body():
        try:
            outcome["value"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            outcome["error"] = e

    worker = threading.Thread(target=body, daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), "the call blocked"
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")


# ---------------------------------------------------------------- symbolic links


def layout_both_linked(tmp_path):
    store, work = tmp_path / "store", tmp_path / "work"
    os.symlink("../store/atlas.hnsw", work / "current.hnsw")
    os.symlink(store / "atlas.hnsw.meta", work / "current.hnsw.meta")
    return {"store": ["atlas.hnsw", "atlas.hnsw.meta"], "work": ["current.hnsw", "current.hnsw.meta"]}


def layout_chain(tmp_path):
    work = tmp_path / "work"
    os.symlink("../store/atlas.hnsw", work / "hop.hnsw")
    os.symlink("hop.hnsw", work / "current.hnsw")
    os.symlink("../store/atlas.hnsw.meta", work / "current.hnsw.meta")
    return {"store": ["atlas.hnsw", "atlas.hnsw.meta"], "work": ["current.hnsw", "current.hnsw.meta", "hop.hnsw"]}


def layout_payload_linked_only(tmp_path):
    # What a load of current.hnsw reads is current.hnsw.meta beside the link, so that is where the sidecar goes.
    os.symlink("../store/atlas.hnsw", tmp_path / "work" / "current.hnsw")
    return {"store": ["atlas.hnsw", "atlas.hnsw.meta"], "work": ["current.hnsw", "current.hnsw.meta"]}


@pytest.mark.parametrize("layout", [layout_both_linked, layout_chain, layout_payload_linked_only])
def test_save_through_links_replaces_their_targets_and_keeps_the_links(tmp_path, layout):
    (tmp_path / "store").mkdir()
    (tmp_path / "work").mkdir()
    small_index("old").save_index(str(tmp_path / "store" / "atlas.hnsw"))
    expected = layout(tmp_path)
    links = {name: os.readlink(tmp_path / "work" / name)
             for name in os.listdir(tmp_path / "work") if os.path.islink(tmp_path / "work" / name)}
    old_sidecar = (tmp_path / "store" / "atlas.hnsw.meta").read_bytes()

    current = str(tmp_path / "work" / "current.hnsw")
    small_index("new").save_index(current)

    for name, target in links.items():
        assert os.path.islink(tmp_path / "work" / name) and os.readlink(tmp_path / "work" / name) == target
    assert os.path.isfile(tmp_path / "store" / "atlas.hnsw")
    assert not os.path.islink(tmp_path / "store" / "atlas.hnsw")
    assert whole_pair_tag(current) == "new"
    if "current.hnsw.meta" in links:
        assert whole_pair_tag(str(tmp_path / "store" / "atlas.hnsw")) == "new"
    else:
        assert (tmp_path / "store" / "atlas.hnsw.meta").read_bytes() == old_sidecar
    assert {d: sorted(os.listdir(tmp_path / d)) for d in expected} == expected


def test_save_through_a_dangling_link_creates_its_target(tmp_path):
    os.symlink("made-later.hnsw", tmp_path / "current.hnsw")
    small_index("new").save_index(str(tmp_path / "current.hnsw"))
    assert os.path.islink(tmp_path / "current.hnsw")
    assert os.readlink(tmp_path / "current.hnsw") == "made-later.hnsw"
    assert os.path.isfile(tmp_path / "made-later.hnsw") and not os.path.islink(tmp_path / "made-later.hnsw")
    assert whole_pair_tag(str(tmp_path / "current.hnsw")) == "new"
    assert sorted(os.listdir(tmp_path)) == ["current.hnsw", "current.hnsw.meta", "made-later.hnsw"]


def test_save_through_a_loop_of_links_is_refused(tmp_path):
    os.symlink("b.hnsw", tmp_path / "a.hnsw")
    os.symlink("a.hnsw", tmp_path / "b.hnsw")
    with pytest.raises(RuntimeError, match=r"^save_index: '.*a\.hnsw' is a loop of symbolic links"):
        small_index("new").save_index(str(tmp_path / "a.hnsw"))
    assert sorted(os.listdir(tmp_path)) == ["a.hnsw", "b.hnsw"]
    assert os.readlink(tmp_path / "a.hnsw") == "b.hnsw"


# ---------------------------------------------------------------- special files


def make_fifo(path):
    os.mkfifo(path)
    return "a FIFO"


def make_char_device(path):
    """A character device of our own (same numbers as /dev/null); without the privilege to create one, a link to
    /dev/null, which only a user who cannot write /dev may use safely."""
    try:
        os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        if os.geteuid() == 0:
            pytest.skip("cannot create a device node, and a root test must not aim at the real /dev/null")
        os.symlink("/dev/null", path)
    return "a character device"


@pytest.mark.parametrize("make_special", [make_fifo, make_char_device])
@pytest.mark.parametrize("which", ["payload", "sidecar"])
def test_save_refuses_a_special_file_and_writes_nothing(tmp_path, make_special, which):
    path = str(tmp_path / "x.hnsw")
    special = path if which == "payload" else path + ".meta"
    kind = make_special(special)
    before = sorted(os.listdir(tmp_path))

    with pytest.raises(RuntimeError) as info:
        run_with_timeout(lambda: small_index("new").save_index(path))
    assert str(info.value).startswith(f"save_index: '{special}' ")
    assert f"{kind}, not a regular file; nothing was written" in str(info.value)
    assert sorted(os.listdir(tmp_path)) == before
    mode = os.stat(special).st_mode
    assert stat.S_ISFIFO(mode) or stat.S_ISCHR(mode)


def test_save_through_a_link_to_a_fifo_names_both(tmp_path):
    os.mkfifo(tmp_path / "pipe")
    os.symlink("pipe", tmp_path / "x.hnsw")
    with pytest.raises(RuntimeError) as info:
        run_with_timeout(lambda: small_index("new").save_index(str(tmp_path / "x.hnsw")))
    assert str(info.value) == (f"save_index: '{tmp_path / 'x.hnsw'}' leads to '{tmp_path / 'pipe'}', a FIFO, not a "
                               "regular file; nothing was written")
    assert sorted(os.listdir(tmp_path)) == ["pipe", "x.hnsw"]


@pytest.mark.parametrize("which", ["payload", "sidecar"])
def test_load_from_a_fifo_is_refused_instead_of_hanging(tmp_path, which):
    path = str(tmp_path / "x.hnsw")
    small_index("old").save_index(path)
    special = path if which == "payload" else path + ".meta"
    os.remove(special)
    os.mkfifo(special)
    expected = "cannot open index payload" if which == "payload" else "cannot open '.*meta'. An index saved"
    with pytest.raises(RuntimeError, match=expected):
        run_with_timeout(lambda: tm.HnswIndex.load_index(path))


# ---------------------------------------------------------------- modes


@pytest.mark.parametrize("payload_mode, sidecar_mode", [(0o600, 0o600), (0o640, 0o600), (0o604, 0o640), (0o444, 0o440)])
def test_resave_keeps_each_files_mode(tmp_path, payload_mode, sidecar_mode):
    path = str(tmp_path / "private.hnsw")
    small_index("old").save_index(path)
    os.chmod(path, payload_mode)
    os.chmod(path + ".meta", sidecar_mode)
    small_index("new").save_index(path)
    assert (stat.S_IMODE(os.stat(path).st_mode), stat.S_IMODE(os.stat(path + ".meta").st_mode)) == (
        payload_mode, sidecar_mode)
    assert whole_pair_tag(path) == "new"


def test_new_pair_gets_the_umask_default(tmp_path):
    path = str(tmp_path / "fresh.hnsw")
    old = os.umask(0o027)
    try:
        small_index("new").save_index(path)
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert stat.S_IMODE(os.stat(path + ".meta").st_mode) == 0o640


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
def test_resave_by_root_keeps_owner_and_group(tmp_path):
    path = str(tmp_path / "theirs.hnsw")
    small_index("old").save_index(path)
    for name in (path, path + ".meta"):
        os.chown(name, 12345, 23456)
        os.chmod(name, 0o640)
    small_index("new").save_index(path)
    for name in (path, path + ".meta"):
        st = os.stat(name)
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (12345, 23456, 0o640)


# ---------------------------------------------------------------- names near the file-name limit


def name_of_bytes(length, char):
    """A file name of exactly `length` UTF-8 bytes built from `char` (padded with 'x')."""
    width = len(char.encode())
    return char * (length // width) + "x" * (length % width)


@pytest.mark.parametrize("char", ["x", "\u00e9", "\u4e2d"])
@pytest.mark.parametrize("length", [240, 245, 250])
def test_names_whose_pair_fits_save_and_resave(tmp_path, length, char):
    name = name_of_bytes(length, char)
    assert len(name.encode()) == length
    path = str(tmp_path / name)
    small_index("old").save_index(path)
    small_index("new").save_index(path)  # replacing: the backup link and the lock fit too
    assert whole_pair_tag(path) == "new"
    assert sorted(os.listdir(tmp_path)) == sorted([name, name + ".meta"])


def test_name_whose_sidecar_does_not_fit_leaves_nothing(tmp_path):
    path = str(tmp_path / ("y" * 251))
    with pytest.raises(RuntimeError, match=r"^cannot write '.*y\.meta'$"):
        small_index("new").save_index(path)
    assert os.listdir(tmp_path) == []


# ---------------------------------------------------------------- racing saves


def test_racing_saves_from_threads_leave_one_whole_pair(tmp_path):
    path = str(tmp_path / "shared.hnsw")
    indexes = [small_index("a"), small_index("b")]
    indexes[0].save_index(path)
    rounds = 120
    start, done = threading.Barrier(3, timeout=60), threading.Barrier(3, timeout=60)
    errors = []

    def saver(index):
        try:
            for _ in range(rounds):
                start.wait()
                index.save_index(path)
                done.wait()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)
            start.abort()
            done.abort()

    threads = [threading.Thread(target=saver, args=(index,), daemon=True) for index in indexes]
    for t in threads:
        t.start()
    seen = set()
    try:
        for _ in range(rounds):
            start.wait()
            done.wait()
            seen.add(whole_pair_tag(path))
    except BaseException:
        start.abort()  # releases the savers so that the failure is reported, not a hang
        done.abort()
        raise
    finally:
        for t in threads:
            t.join(30)
    assert not errors
    assert not any(t.is_alive() for t in threads)
    assert seen <= {"a", "b"}


_SAVER = """
import sys, numpy as np, trelk_matrix as tm
path, tag, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
index = tm.HnswIndex({dim}, 40)
index.add_dense(np.random.default_rng(sum(tag.encode())).standard_normal((40, {dim})).astype(np.float32))
index.set_labels([f"{{tag}}-{{i}}" for i in range(40)])
sys.stdin.readline()  # start together
for _ in range(rounds):
    index.save_index(path)
"""


def test_racing_saves_from_processes_never_show_a_mixed_pair(tmp_path):
    """Two processes save to one path while this one loads it: every load sees one whole save."""
    path = str(tmp_path / "shared.hnsw")
    small_index("a").save_index(path)
    code = _SAVER.format(dim=DIM)
    savers = [subprocess.Popen([sys.executable, "-c", code, path, tag, "100"], stdin=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True) for tag in ("a", "b")]
    try:
        for p in savers:
            p.stdin.write("go\n")
            p.stdin.flush()
        loads, deadline = 0, time.monotonic() + 120
        while any(p.poll() is None for p in savers):
            assert time.monotonic() < deadline, "the savers did not finish"
            assert whole_pair_tag(path) in {"a", "b"}
            loads += 1
        for p in savers:
            assert p.wait(timeout=120) == 0, p.stderr.read()
    finally:
        for p in savers:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=30)
    assert whole_pair_tag(path) in {"a", "b"}
    assert loads > 0
    assert sorted(os.listdir(tmp_path)) == ["shared.hnsw", "shared.hnsw.meta"]
