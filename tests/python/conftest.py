"""Fixtures and helpers shared by the Python tests (import helpers with `from conftest import ...`); the
independent float64 references that results are compared with are in references.py."""

import pathlib
import re

import numpy as np
import pytest
import scipy.sparse as sp

import trelk_matrix as tm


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
# ---- building inputs ------------------------------------------------------------


def block_csr(x):
    """A BlockCSR copied from anything SciPy can turn into a float32 CSR matrix."""
    x = sp.csr_matrix(x, dtype=np.float32)
    x.sum_duplicates()
    x.sort_indices()
    return tm.BlockCSR.from_scipy_csr(x.data, x.indices, x.indptr, *x.shape)


def random_sparse(n, n_cols, density, seed, signed=False):
    """A float32 CSR matrix with values in [0.1, 3) (or [-1, 2) when signed); low densities leave zero rows."""
    rng = np.random.default_rng(seed)
    values = (lambda size: rng.uniform(-1.0, 2.0, size)) if signed else (lambda size: rng.uniform(0.1, 3.0, size))
    return sp.random(n, n_cols, density=density, format="csr", dtype=np.float64, random_state=rng,
                     data_rvs=values).astype(np.float32)


# ---- reading graphs ---------------------------------------------------------------


def graph_arrays(graph, n=None):
    """(ids, similarities) of a KnnGraph reshaped from its flat views to (n, k)."""
    ids, sims, k = graph.to_numpy()
    assert k == graph.k
    shape = (-1 if n is None else n, k)
    return ids.reshape(shape), sims.reshape(shape)


# ---- graphs made by hand ------------------------------------------------------------


def make_graph(ids, sims):
    """A KnnGraph holding the given (n, k) ids and similarities, built through its pickle state."""
    ids = np.ascontiguousarray(ids, dtype=np.int32)
    sims = np.ascontiguousarray(sims, dtype=np.float32)
    graph = tm.KnnGraph.__new__(tm.KnnGraph)
    graph.__setstate__((ids.shape[1], ids.tobytes(), sims.tobytes(), None))
    return graph


# ---- the README's examples --------------------------------------------------------

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def readme_python_blocks():
    """(section heading, code) of every ```python block of the README, in order."""
    blocks, section = [], ""
    for heading, code in re.findall(r"^## ([^\n]*)$|^```python\n(.*?)^```", README.read_text(), flags=re.S | re.M):
        if heading:
            section = heading
        else:
            blocks.append((section, code))
    return blocks


def run_readme_block(code):
    """Run one README block as a notebook cell runs it (as the main module) and return its namespace."""
    namespace = {"__name__": "__main__"}
    exec(compile(code, str(README), "exec"), namespace)
    return namespace


@pytest.fixture(scope="session")
def readme_scanpy_run():
    """The README's scanpy example (neighbours, UMAP, Leiden on pbmc68k_reduced), run once per session with every
    warning an error; the README test and the scanpy tests both read its result."""
    import warnings

    pytest.importorskip("scanpy")
    (code,) = [code for _, code in readme_python_blocks() if "import scanpy" in code]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return run_readme_block(code)


def assert_interval_holds(recall, interval):
    """The true recall lies in the build's estimated interval, give or take chance.

    A 95 % interval misses about one sample in twenty, and each of these checks is one fixed sample, so any change
    to the graph can move a true recall just outside it. Beyond half the interval's width again (about four
    standard errors) the estimate itself is wrong."""
    low, high = interval
    slack = (high - low) / 2
    assert low - slack <= recall <= high + slack, (recall, interval)
