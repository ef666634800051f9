import gc
import weakref

import numpy as np
import pytest
import scipy.sparse as sp

import trelk_matrix as tm

INT32_INDPTR = np.array([0, 1], dtype=np.int32)


def adopt(x):
    return tm.BlockCSR.from_scipy_csr(tm.to_aligned(x.data), tm.to_aligned(x.indices), tm.to_aligned(x.indptr),
                                      *x.shape)


def test_to_aligned_output_is_adopted_even_after_narrowing(small_csr):
    m = adopt(small_csr)
    assert m.is_zero_copy
    assert m.shape == small_csr.shape
    assert m.nnz == small_csr.nnz


def test_adoption_is_all_or_nothing(small_csr):
    x = small_csr
    m = tm.BlockCSR.from_scipy_csr(x.data, tm.to_aligned(x.indices), tm.to_aligned(x.indptr), *x.shape)
    assert not m.is_zero_copy
    assert m.nnz == x.nnz


@pytest.mark.parametrize("make_values", [
    lambda a: a[:],  # a view: its base is the aligned array, not the capsule
    lambda a: np.frombuffer(a.astype(np.float32).tobytes(), dtype=np.float32),  # read-only, base is bytes
    lambda a: a.copy(),  # writeable
], ids=["view", "bytes-backed", "writeable-copy"])
def test_arrays_that_merely_look_adoptable_are_copied(small_csr, make_values):
    x = small_csr
    values = make_values(tm.to_aligned(x.data))
    m = tm.BlockCSR.from_scipy_csr(values, tm.to_aligned(x.indices), tm.to_aligned(x.indptr), *x.shape)
    assert not m.is_zero_copy


def test_matrix_without_values_is_copied():
    x = sp.csr_matrix((3, 4), dtype=np.float32)
    m = adopt(x)
    assert not m.is_zero_copy
    assert m.shape == (3, 4) and m.nnz == 0


def test_to_aligned_result_is_read_only_capsule_backed_and_aligned():
    a = tm.to_aligned(np.arange(10, dtype=np.float64))
    assert a.dtype == np.float32 and a.ndim == 1
    assert a.ctypes.data % 64 == 0
    assert type(a.base).__name__ == "PyCapsule"
    assert 'trelk_matrix.aligned_buffer.v1' in repr(a.base)
    with pytest.raises(ValueError, match="read-only"):
        a[0] = 1.0
    with pytest.raises(ValueError):
        a.resize(20)
    np.testing.assert_array_equal(a, np.arange(10, dtype=np.float32))


@pytest.mark.parametrize("source, dtype", [
    (np.arange(6, dtype=np.int64).reshape(2, 3), np.int32),
    (np.arange(6, dtype=np.int32)[::2], np.int32),
    (np.array([1.5, -2.25]), np.float32),
])
def test_to_aligned_flattens_and_narrows(source, dtype):
    a = tm.to_aligned(source)
    assert a.dtype == dtype
    np.testing.assert_array_equal(a, source.ravel().astype(dtype))


def test_zero_copy_matrix_keeps_its_arrays_alive():
    x = sp.random(50, 40, density=0.3, format="csr", dtype=np.float32, random_state=1)
    data = tm.to_aligned(x.data)
    ref = weakref.ref(data)
    m = tm.BlockCSR.from_scipy_csr(data, tm.to_aligned(x.indices), tm.to_aligned(x.indptr), *x.shape)
    del data
    gc.collect()
    assert ref() is not None
    del m
    gc.collect()
    assert ref() is None


def test_failed_adoption_releases_the_arrays():
    data = tm.to_aligned(np.array([1.0], dtype=np.float32))
    ref = weakref.ref(data)
    with pytest.raises(ValueError, match=r"column index out of range \[0, n_cols\): index 0"):
        tm.BlockCSR.from_scipy_csr(data, tm.to_aligned(np.array([5])), tm.to_aligned(INT32_INDPTR), 1, 2)
    del data
    gc.collect()
    assert ref() is None


def test_default_matrix():
    m = tm.BlockCSR()
    assert m.shape == (0, 0) and m.nnz == 0 and not m.is_zero_copy
    with pytest.raises(AttributeError):
        m.nnz = 3


def test_int_data_is_cast_silently():
    big = np.array([2**24 + 1], dtype=np.int64)
    m = tm.BlockCSR.from_scipy_csr(big, np.array([0]), np.array([0, 1]), 1, 1)
    assert m.nnz == 1
    m = tm.BlockCSR.from_scipy_csr(np.array([3], dtype=np.int32), np.array([0]), np.array([0, 1]), 1, 1)
    assert m.nnz == 1


I64 = np.int64
GOOD_INDPTR = np.array([0, 2])

# (data, indices, indptr, n_rows, n_cols, message): the first failing check wins.
REFUSALS = [
    (np.ones((1, 2)), np.array([0, 1]), GOOD_INDPTR, 1, 2, "from_scipy_csr: data, indices and indptr must each be 1-D"),
    (np.ones(2, dtype=np.int16), np.ones((2, 1)), GOOD_INDPTR, 1, 2,
     "from_scipy_csr: data, indices and indptr must each be 1-D"),
    (np.array([1.0, np.nan]), np.array([0, 1]), GOOD_INDPTR, 1, 2,
     "from_scipy_csr: data contains a non-finite value at index 1"),
    (np.array([np.inf, 1e39]), np.array([0, 1]), GOOD_INDPTR, 1, 2,
     "from_scipy_csr: data contains a non-finite value at index 0"),
    (np.array([1.0, 1e39]), np.array([0, 1]), GOOD_INDPTR, 1, 2,
     "from_scipy_csr: data value at index 1 overflows float32"),
    (np.array([1.0, -1e39]), np.array([0, 1]), GOOD_INDPTR, 1, 2,
     "from_scipy_csr: data value at index 1 overflows float32"),
    (np.array([1.0, 2.0], dtype=np.float32), np.array([0, 1]), GOOD_INDPTR, 1, 2, None),
    (np.array([1.0, np.inf], dtype=np.float32), np.array([0, 1]), GOOD_INDPTR, 1, 2,
     "from_scipy_csr: data contains a non-finite value at index 1"),
    (np.ones(2, dtype=np.int16), np.array([0, 1]), GOOD_INDPTR, 1, 2,
     "from_scipy_csr: data must be a float32, float64, int32 or int64 array; convert it yourself if a different "
     "dtype is what you mean"),
    (np.ones(2, dtype=">f4"), np.array([0, 1]), GOOD_INDPTR, 1, 2,
     "from_scipy_csr: data must be a float32, float64, int32 or int64 array"),
    (np.ones(2), np.array([0, 2**31], dtype=I64), GOOD_INDPTR, 1, 2**32,
     "from_scipy_csr: indices value at index 1 does not fit in int32; this matrix needs 64-bit indices"),
    (np.ones(2), np.array([0, 1], dtype=np.uint32), GOOD_INDPTR, 1, 2,
     "from_scipy_csr: indices must be an int32 or int64 array (SciPy's own index dtypes); convert it yourself if "
     "a different dtype is what you mean"),
    (np.ones(2), np.array([0.0, 1.0]), GOOD_INDPTR, 1, 2, "from_scipy_csr: indices must be an int32 or int64 array"),
    (np.ones(2), np.array([0, 1]), np.array([0, -2**31 - 1], dtype=I64), 1, 2,
     "from_scipy_csr: indptr value at index 1 does not fit in int32"),
    (np.ones(2), np.array([0, 1]), np.array([0.0, 2.0]), 1, 2, "from_scipy_csr: indptr must be an int32 or int64"),
    (np.ones(2), np.array([0, -1], dtype=I64), GOOD_INDPTR, 1, 2, r"column index out of range [0, n_cols): index 1"),
    (np.ones(2), np.array([0, 1]), np.array([0, 2]), 2, 2,
     "Block_CSR::from_raw: indptr.size()=2 must equal n_rows+1 (n_rows=2)"),
    (np.ones(3), np.array([0, 1]), GOOD_INDPTR, 1, 2,
     "Block_CSR::from_raw: indices.size()=2 must equal values.size()=3"),
    (np.ones(2), np.array([1, 1]), GOOD_INDPTR, 1, 2,
     "column indices must be strictly increasing within each row; row 0 has 1 after 1 (duplicate column). For a "
     "SciPy matrix call .sum_duplicates() then .sort_indices()."),
    (np.array([3.4028234663852886e38, 0.0]), np.array([0, 1]), GOOD_INDPTR, 1, 2, "row 0 has squared norm"),
]


@pytest.mark.parametrize("data, indices, indptr, n_rows, n_cols, message", REFUSALS)
def test_from_scipy_csr_refusals_in_order(data, indices, indptr, n_rows, n_cols, message):
    if message is None:
        assert tm.BlockCSR.from_scipy_csr(data, indices, indptr, n_rows, n_cols).nnz == 2
        return
    with pytest.raises(ValueError) as info:
        tm.BlockCSR.from_scipy_csr(data, indices, indptr, n_rows, n_cols)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("array, message", [
    (np.array([1.0, np.inf], dtype=np.float32), "to_aligned: float32 input contains a non-finite value at index 1"),
    (np.array([np.nan]), "to_aligned: float64 input contains a non-finite value at index 0"),
    (np.array([0.0, 0.0, -1e39]), "to_aligned: float64 input value at index 2 overflows float32"),
    (np.array([2**31], dtype=np.int64),
     "to_aligned: int64 input value at index 0 does not fit in int32; this matrix needs 64-bit indices"),
    (np.array([True]), "to_aligned: expected a float32/float64 or int32/int64 array"),
    (np.array([1j]), "to_aligned: expected a float32/float64 or int32/int64 array"),
    (np.array([1], dtype=np.uint8), "to_aligned: expected a float32/float64 or int32/int64 array"),
])
def test_to_aligned_refusals(array, message):
    with pytest.raises(ValueError) as info:
        tm.to_aligned(array)
    assert str(info.value) == message


def test_lists_are_not_arrays():
    with pytest.raises(TypeError):
        tm.BlockCSR.from_scipy_csr([1.0], [0], [0, 1], 1, 1)


@pytest.mark.parametrize("n_rows", [-1, 2.0, None])
def test_size_arguments_refuse_negative_and_float(n_rows):
    with pytest.raises(TypeError):
        tm.BlockCSR.from_scipy_csr(np.ones(1), np.array([0]), np.array([0, 1]), n_rows, 1)


def test_numpy_integers_convert():
    m = tm.BlockCSR.from_scipy_csr(np.ones(1), np.array([0]), np.array([0, 1]), np.int64(1), np.uint8(1))
    assert m.shape == (1, 1)


def test_arrays_that_went_through_pickle_are_accepted():
    """Dask and multiprocessing workers receive arrays whose dtype is an equal
    but distinct descriptor object; they are the same native types."""
    import pickle

    x = sp.random(6, 9, density=0.4, format="csr", dtype=np.float32, random_state=4)
    for data in (x.data, x.data.astype(np.float64)):
        data, indices, indptr = pickle.loads(pickle.dumps((data, x.indices, x.indptr.astype(np.int64))))
        assert data.dtype is not np.dtype(data.dtype.name)
        m = tm.BlockCSR.from_scipy_csr(data, indices, indptr, *x.shape)
        assert m.shape == x.shape and m.nnz == x.nnz
