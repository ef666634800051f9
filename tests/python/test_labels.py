"""Neighbour names and label transfer: empty slots (-1) stay empty and never vote."""

from collections import Counter

import numpy as np
import pytest

import trelk_matrix as tm


def vote_by_hand(ids, labels, unassigned):
    """Counter's majority per row over the non-empty slots; ties go to the label seen first (nearest)."""
    names, shares = [], []
    for row in ids:
        votes = [labels[i] for i in row if i >= 0]
        if not votes:
            names.append(unassigned)
            shares.append(0.0)
            continue
        name, count = Counter(votes).most_common(1)[0]
        names.append(name)
        shares.append(count / len(votes))
    return names, shares


@pytest.mark.parametrize("n_labels, k, empty_fraction", [(40, 7, 0.2), (5, 15, 0.5), (3, 4, 1.0), (6, 1, 0.0)])
def test_transfer_labels_matches_a_vote_by_hand(n_labels, k, empty_fraction):
    rng = np.random.default_rng(n_labels + k)
    labels = np.array(["B", "T", "NK", "mono"])[rng.integers(0, 4, n_labels)]
    ids = rng.integers(0, n_labels, (300, k))
    ids[rng.random(ids.shape) < empty_fraction] = -1
    ids[0] = -1  # a row without neighbours
    names, share = tm.transfer_labels(ids, labels, unassigned="?")
    expected_names, expected_share = vote_by_hand(ids, labels, "?")
    assert names.tolist() == expected_names
    np.testing.assert_allclose(share, expected_share)


def test_label_names_leave_empty_slots_empty_where_numpy_indexing_would_not():
    labels = ["c0", "c1", "c2"]
    ids = np.array([[2, -1], [0, 1]])
    assert np.asarray(labels)[ids][0, 1] == "c2"  # NumPy reads -1 as the last label
    assert tm.label_names(ids, labels).tolist() == [["c2", ""], ["c0", "c1"]]
    assert tm.label_names(ids, np.array([10, 11, 12]), empty=-1).tolist() == [[12, -1], [10, 11]]
    # A graph asking for more neighbours than the index holds comes back with empty slots.
    index = tm.HnswIndex(dim=2, capacity=3)
    index.add_dense(np.eye(3, 2, dtype=np.float32))
    index.set_labels(labels)
    names = tm.label_names(index.query_dense(np.ones((1, 2)), k=5), index.labels)
    assert sorted(names[0, :3].tolist()) == labels and names[0, 3:].tolist() == ["", ""]


@pytest.mark.parametrize("call", [tm.label_names, tm.transfer_labels])
@pytest.mark.parametrize("bad_id", [3, -2])
def test_an_id_without_a_label_is_refused(call, bad_id):
    with pytest.raises(ValueError, match=f"neighbour id {bad_id} names no label"):
        call(np.array([[0, bad_id]]), ["a", "b", "c"])
