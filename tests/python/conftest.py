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


@pytest.fixture(scope="module")
def dask_client():
    """A two-worker LocalCluster (separate processes, one thread each) shared by
    the tests of one module; skipped when the optional Dask extra is absent."""
    pytest.importorskip("dask")
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0", timeout=60
    ) as cluster, distributed.Client(cluster, timeout=60) as client:
        yield client


def run_python(code, timeout=60, env=None):
    """Run `code` in a fresh interpreter and return its last stdout line as JSON.

    For faults that end, hang or signal the process: a regression fails the
    test (non-zero exit or timeout) instead of taking pytest down with it.
    """
    import json
    import os
    import subprocess
    import sys
    import textwrap

    full_env = dict(os.environ, **(env or {}))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=full_env)
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stdout}\n{done.stderr}"
    return json.loads(done.stdout.strip().splitlines()[-1])
