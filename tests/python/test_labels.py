"""Neighbour names and label transfer: empty slots (-1) stay empty and never vote."""

import re
from collections import Counter

import numpy as np
import pytest

import trelk_matrix as tm


def vote_by_hand(ids, labels, unassigned):
    """Counter's majority per row over the non-empty slots with a label; ties go to the label seen first (nearest)."""
    names, shares = [], []
    for row in ids:
        votes = [labels[i] for i in row if i >= 0 and labels[i] is not None]  # None: a missing label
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


def categorical(values):
    pd = pytest.importorskip("pandas")
    return pd.Categorical(values)


@pytest.mark.parametrize("make, dtype", [
    (lambda v: np.array(v, dtype=np.int64), np.int64),
    (lambda v: np.array(v, dtype=np.uint8), np.uint8),
    (lambda v: np.array(v, dtype=np.float32), np.float32),
    (lambda v: categorical(v), np.int64),  # a Categorical gives its categories' dtype
    (lambda v: [f"c{x}" for x in v], np.str_),
], ids=["int64", "uint8", "float32", "categorical of ints", "str"])
def test_labels_keep_their_dtype(make, dtype):
    rng = np.random.default_rng(5)
    cluster = rng.integers(0, 6, 200)
    labels = make(cluster.tolist())
    plain = np.asarray(labels)
    ids = rng.integers(0, 200, (150, 9))
    names, share = tm.transfer_labels(ids, labels)
    expected_names, expected_share = vote_by_hand(ids, plain, None)
    assert names.dtype.type is np.dtype(dtype).type
    assert names.tolist() == expected_names
    np.testing.assert_allclose(share, expected_share)
    neighbours = tm.label_names(ids, labels)
    assert neighbours.dtype.type is np.dtype(dtype).type
    assert np.array_equal(neighbours, plain[ids])


@pytest.mark.parametrize("labels, given, message", [
    (np.array([3, 5, 7]), None, "{where}, and labels of dtype int64 have no empty value: pass {argument}= a value of "
                                "that dtype that no row carries (for example {argument}=-1 when every label is "
                                "non-negative)"),
    (np.array([3, 5, 7]), "", "{argument}='' does not fit labels of dtype int64: the result keeps the labels' dtype"),
    (np.array([3, 5, 7], dtype=np.uint8), -1, "{argument}=-1 does not fit labels of dtype uint8"),
    (np.array([3, -1, 7]), -1, "{argument}=-1 is also a label, so {where} would read as that label"),
    (np.array(["a", "b", "c"]), -1, "{argument}=-1 does not fit labels of dtype <U1"),
    (np.array([True, False, True]), None, "labels of dtype bool have no empty value"),
])
@pytest.mark.parametrize("call, argument, where", [
    ("label_names", "empty", "a slot without a label"),
    ("transfer_labels", "unassigned", "a row without a voting neighbour"),
])
def test_an_empty_value_that_cannot_be_told_apart_is_refused(call, argument, where, labels, given, message):
    ids = np.array([[-1, -1], [1, 2]])  # an empty slot, and a row without a vote
    with pytest.raises(ValueError, match=re.escape(message.format(argument=argument, where=where))):
        getattr(tm, call)(ids, labels, **({} if given is None else {argument: given}))


def test_the_default_empty_values_fit_the_labels():
    ids = np.array([[1, -1], [-1, -1]])
    assert tm.label_names(ids, np.array([3, 5]), empty=-1).tolist() == [[5, -1], [-1, -1]]
    names = tm.label_names(ids, np.array([0.5, 1.5], dtype=np.float32))
    assert names.dtype == np.float32 and names[0, 0] == 1.5 and np.isnan(names[0, 1])
    names, share = tm.transfer_labels(ids, np.array([0.5, 1.5]))
    assert names[0] == 1.5 and np.isnan(names[1]) and share.tolist() == [1.0, 0.0]
    names, _ = tm.transfer_labels(ids, ["B", "monocyte"], unassigned="not assigned")  # the text is widened
    assert names.tolist() == ["monocyte", "not assigned"]
    # Integer labels need no empty value while every slot is filled.
    assert tm.transfer_labels(np.array([[0, 1, 1]]), np.array([4, 9]))[0].tolist() == [9]


@pytest.mark.parametrize("make, read, unassigned", [
    (categorical, str, "?"),
    (lambda text: np.array(text, dtype=object), str, "?"),
    (lambda text: np.array([np.nan if x is None else float(x[1:]) for x in text]), lambda x: float(x[1:]), -1.0),
], ids=["categorical with NaN", "object with None", "float with NaN"])
def test_missing_labels_are_left_out_of_the_vote(make, read, unassigned):
    rng = np.random.default_rng(8)
    text = [None if x == "" else x for x in np.array(["c1", "c2", "c3", ""])[rng.integers(0, 4, 120)].tolist()]
    labels = make(text)
    reference = [None if x is None else read(x) for x in text]
    ids = rng.integers(0, 120, (200, 6))
    ids[0] = [i for i, x in enumerate(text) if x is None][:6]  # a row whose neighbours are all unlabelled
    names, share = tm.transfer_labels(ids, labels, unassigned=unassigned)
    expected_names, expected_share = vote_by_hand(ids, reference, unassigned)
    assert names.tolist() == expected_names and expected_names[0] == unassigned
    np.testing.assert_allclose(share, expected_share)
    listed = tm.label_names(ids, labels, empty=unassigned)  # a missing label reads as empty
    assert listed.tolist() == [[unassigned if reference[i] is None else reference[i] for i in row] for row in ids]
