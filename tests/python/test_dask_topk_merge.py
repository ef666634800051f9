"""Merging top-k lists computed in pieces: the (similarity descending, lower
id) order, both zeros tying, padding last, for any split into pieces."""

import numpy as np
import pytest

pytest.importorskip("dask")
from trelk_matrix.dask.topk_merge import drop_repeated_ids, merge_lists  # noqa: E402
from references import top_k  # noqa: E402


def reference(k, rows, n_ids=1000):
    """The shared top-k of each row's candidates, laid out as a similarity matrix of the ids below n_ids."""
    sims = np.zeros((len(rows), n_ids), dtype=np.float32)
    candidate = np.zeros(sims.shape, dtype=bool)
    for r, candidates in enumerate(rows):
        for i, v in candidates:
            sims[r, i], candidate[r, i] = v, True
    return top_k(sims, k, candidate)


def as_pieces(rows, splits, width, rng):
    """Each row's candidates dealt into len(splits) sorted, padded pieces."""
    pieces = []
    for p in range(splits):
        ids = np.full((len(rows), width), -1, dtype=np.int32)
        sims = np.zeros((len(rows), width), dtype=np.float32)
        for r, candidates in enumerate(rows):
            mine = sorted([c for c in candidates if c[0] % splits == p], key=lambda c: (-float(c[1]), c[0]))[:width]
            for s, (i, v) in enumerate(mine):
                ids[r, s], sims[r, s] = i, v
        pieces.append((ids, sims))
    return pieces


@pytest.mark.parametrize("k, splits", [(1, 2), (5, 3), (12, 4), (40, 5)])
def test_merge_matches_a_plain_sort(k, splits):
    rng = np.random.default_rng(k * 10 + splits)
    values = np.array([-0.5, -0.0, 0.0, 0.25, 0.25, 1.0, np.nextafter(np.float32(1), np.float32(2))], np.float32)
    rows = []
    for r in range(30):
        count = rng.integers(0, 25)
        chosen = rng.choice(1000, size=count, replace=False)
        rows.append([(int(i), values[rng.integers(0, len(values))] if r % 2 else np.float32(rng.normal()))
                     for i in chosen])
    # Only the k best of each piece travel, as in the distributed graph, and
    # still the k best of the union come out.
    pieces = as_pieces(rows, splits, k, rng)
    ids, sims = merge_lists(k, pieces)
    ref_ids, ref_sims = reference(k, rows)
    np.testing.assert_array_equal(ids, ref_ids)
    np.testing.assert_array_equal(sims.view(np.uint32), ref_sims.view(np.uint32))
    # Merging in another grouping gives the same lists.
    left = merge_lists(k, pieces[: splits // 2 + 1])
    again = merge_lists(k, [left, *pieces[splits // 2 + 1:]])
    np.testing.assert_array_equal(again[0], ids)
    np.testing.assert_array_equal(again[1].view(np.uint32), sims.view(np.uint32))


@pytest.mark.parametrize("k, copies", [(1, 2), (6, 2), (10, 3)])
def test_overlapping_pieces_merge_to_the_distinct_top_k(k, copies):
    """Pieces that list the same id for a row (overlapping parts of the approximate graph) merge, once repeats
    are dropped, to the top k of the distinct candidates."""
    rng = np.random.default_rng(k + copies)
    values = np.array([-0.0, 0.0, 0.5, 0.5, 1.0], np.float32)
    rows = [[(int(i), values[rng.integers(0, len(values))]) for i in rng.choice(1000, rng.integers(0, 20), False)]
            for _ in range(30)]
    # Every candidate goes into `copies` of the pieces, and only each piece's k best travel.
    pieces = []
    for p in range(copies + 1):
        mine = [[c for c in candidates if c[0] % (copies + 1) != p] for candidates in rows]
        pieces.append(as_pieces(mine, 1, k, rng)[0])
    ids = np.concatenate([piece[0] for piece in pieces], axis=1)
    sims = np.concatenate([piece[1] for piece in pieces], axis=1)
    got_ids, got_sims = merge_lists(k, [drop_repeated_ids(ids, sims)])
    ref_ids, ref_sims = reference(k, rows)
    np.testing.assert_array_equal(got_ids, ref_ids)
    np.testing.assert_array_equal(got_sims.view(np.uint32), ref_sims.view(np.uint32))
