import numpy as np
import pytest
import scipy.sparse as sp


@pytest.fixture
def small_csr():
    """A 5 x 7 float64 CSR matrix with int64 indices, as SciPy often hands them out."""
    x = sp.random(5, 7, density=0.4, format="csr", dtype=np.float64, random_state=3)
    x.indices = x.indices.astype(np.int64)
    x.indptr = x.indptr.astype(np.int64)
    return x
