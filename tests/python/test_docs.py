"""The README's Python examples and the docstring examples run as written."""

import doctest
import pathlib
import re

import numpy as np
import pytest


README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def readme_examples():
    """The Python blocks of the README's "Three examples" section, in order."""
    section = README.read_text().split("\n## Three examples\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", section, flags=re.S)


def test_readme_has_the_three_examples():
    assert len(readme_examples()) == 3


def run(code):
    namespace = {"__name__": "readme_example"}
    exec(compile(code, str(README), "exec"), namespace)
    return namespace


def test_scanpy_example():
    pytest.importorskip("scanpy")
    ns = run(readme_examples()[0])
    assert ns["adata"].obsp["connectivities"].shape == (700, 700) and "X_umap" in ns["adata"].obsm


def test_sparse_exact_graph_example(capsys):
    ns = run(readme_examples()[1])
    assert capsys.readouterr().out == "<KnnGraph n_rows=2000 k=15 empty_slots=0>\n"
    assert ns["same_cluster"] > 0.8
    assert ns["distances"].shape == (2000, 2000) and np.all(np.diff(ns["distances"].indptr) == 16)


def test_atlas_example():
    ns = run(readme_examples()[2])
    assert ns["nearest_barcodes"][0].startswith("ATLAS")
    assert ns["agreement"] > 0.9


@pytest.mark.parametrize("module", ["trelk_matrix.graphs", "trelk_matrix.transformer"])
def test_docstring_examples(module):
    if module.endswith("transformer"):
        pytest.importorskip("sklearn")
    import importlib

    result = doctest.testmod(importlib.import_module(module), optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0
