"""Every Python block of the README, and the docstring examples, run as written."""

import doctest
import importlib
import importlib.util
import inspect
import re

import numpy as np
import pytest

from conftest import README, readme_python_blocks, run_readme_block

BLOCKS = readme_python_blocks()


def _block_id(number):
    section, _ = BLOCKS[number]
    return f"{number}-{re.sub(r'[^a-z]+', '-', section.lower()).strip('-')}"


# What each example promises, recognised by the names it defines.
def _scanpy(ns, out):
    assert ns["adata"].obsp["connectivities"].shape == (700, 700) and "X_umap" in ns["adata"].obsm


def _sparse_exact_graph(ns, out):
    assert out == "<KnnGraph n_rows=2000 k=15 empty_slots=0 metric='cosine'>\n"
    assert ns["same_cluster"] > 0.8
    assert ns["distances"].shape == (2000, 2000) and np.all(np.diff(ns["distances"].indptr) == 16)


def _atlas(ns, out):
    assert out == "<HnswIndex dim=30 size=4500 capacity=4500 M=16 ef=auto metric='cosine'>\n"
    assert ns["nearest_barcodes"].shape == (500,) and all(b.startswith("ATLAS") for b in ns["nearest_barcodes"])
    assert ns["agreement"] > 0.9 and np.all((ns["share"] > 0) & (ns["share"] <= 1))


def _dask(ns, out):
    import trelk_matrix as tm

    rows = ns["rows"]
    reference = tm.build_knn_graph(tm.to_block_csr(rows), 15)
    np.testing.assert_array_equal(ns["graph"].ids, reference.ids)
    assert ns["neighbours"].ids.shape == (200, 15)
    approximate = ns["approximate"]
    assert approximate.ids.shape == (5000, 15) and approximate.recall_target is not None
    assert approximate.recall_interval[0] <= approximate.recall_estimate <= approximate.recall_interval[1]
    # Each query row is a member of the index: it finds itself, or a duplicate of itself, first.
    assert np.mean(ns["neighbours"].similarities[:, 0] > 0.9999) > 0.95


CHECKS = {"adata": _scanpy, "same_cluster": _sparse_exact_graph, "agreement": _atlas, "neighbours": _dask}


def test_every_checked_example_is_in_the_readme():
    # Guards the block extraction as much as the README: a check whose example vanished fails here.
    defined = {name for name in CHECKS for _, code in BLOCKS if re.search(rf"^\s*{name}\b.*=", code, flags=re.M)}
    assert defined == set(CHECKS)


@pytest.mark.parametrize("number", range(len(BLOCKS)), ids=_block_id)
def test_readme_python_block(number, request, tmp_path, monkeypatch, capsys):
    _, code = BLOCKS[number]
    if "import scanpy" in code:
        ns = request.getfixturevalue("readme_scanpy_run")  # the session's one scanpy run
    else:
        if "trelk_matrix.dask" in code:
            pytest.importorskip("dask")
            pytest.importorskip("distributed")
        monkeypatch.chdir(tmp_path)  # for the files an example writes
        ns = run_readme_block(code)
    out = capsys.readouterr().out
    checks = [check for name, check in CHECKS.items() if name in ns]
    assert len(checks) == 1, "each README example has its own check here"
    checks[0](ns, out)


@pytest.mark.parametrize("number", range(len(BLOCKS)), ids=_block_id)
def test_readme_python_block_runs_as_a_script(number, tmp_path):
    # A script is the program's main module, which processes it starts (a LocalCluster's workers) import again.
    # The scanpy example is left to the in-process run above: as a script it would only compile UMAP once more.
    import subprocess
    import sys

    _, code = BLOCKS[number]
    if "import scanpy" in code:
        pytest.skip("run in process, once per session")
    if "trelk_matrix.dask" in code:
        pytest.importorskip("dask")
        pytest.importorskip("distributed")
    script = tmp_path / "example.py"
    script.write_text(code)
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0 and "Traceback" not in done.stderr, done.stderr[-3000:]


@pytest.mark.parametrize("module", ["trelk_matrix.graphs", "trelk_matrix.transformer", "trelk_matrix.labels",
                                    "trelk_matrix.matrices", "trelk_matrix.knn"])
def test_docstring_examples(module):
    if module.endswith(("transformer", "knn")):
        pytest.importorskip("sklearn")
    result = doctest.testmod(importlib.import_module(module), optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.attempted > 0 and result.failed == 0


def test_help_documents_the_index_its_parameters_and_the_knobs_warnings_name():
    import pydoc

    import trelk_matrix as tm

    def shown(obj):
        return pydoc.render_doc(obj, renderer=pydoc.plaintext)

    index = shown(tm.HnswIndex)
    for parameter in ("dim", "capacity", "M", "ef_construction", "ef_search", "num_threads", "max_index_bytes",
                      "use_trelk_space", "metric"):
        assert f"{parameter} : " in index, parameter
    # A graph holds the values of its own metric, cosine or not.
    assert "cosine" not in tm.KnnGraph.__doc__.splitlines()[0]
    # Every parameter a RecallWarning can name for knn_graph's searches is described there.
    graph = shown(tm.knn_graph)
    for knob in ("internal_degree", "max_candidates", "ef_search", "M"):
        assert f"``{knob}`` (" in graph, knob


def test_the_transformer_says_what_its_recall_target_costs_before_its_parameters():
    pytest.importorskip("sklearn")
    import trelk_matrix as tm

    for transformer in (tm.KNNTransformer, tm.CosineKNNTransformer):
        summary = transformer.__doc__.split("Parameters\n")[0]
        assert "target_recall=0.97" in summary.replace("``", "") and "target_recall=None" in summary.replace("``", "")
    # The README prices the refinement, not only the estimate.
    performance = README.read_text().split("## Performance")[1]
    assert "target_recall=None" in performance and "refine" in performance


def documented_parameters(doc):
    """The parameter names a numpydoc ``Parameters`` section lists, in order (``a, b : int`` lists two)."""
    lines = inspect.cleandoc(doc).splitlines()
    section = lines[lines.index("Parameters") + 2:] + [""]
    names = []
    for line, following in zip(section, section[1:]):
        if set(following.strip()) == {"-"}:  # the title of the next section
            break
        if line.strip() and not line[0].isspace():
            names.extend(name.strip() for name in line.split(" : ")[0].split(","))
    return names


def signature_parameters(obj):
    """The parameters a caller passes, ``*args``/``**kwargs`` spelled as numpydoc spells them."""
    stars = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    return [stars.get(p.kind, "") + name for name, p in inspect.signature(obj).parameters.items() if name != "self"]


def documented_callables():
    import trelk_matrix as tm

    found = [tm.knn_graph, tm.to_block_csr, tm.to_csr, tm.neighbors, tm.label_names, tm.transfer_labels]
    if importlib.util.find_spec("sklearn") is not None:
        for cls in (tm.KNNTransformer, tm.CosineKNNTransformer):
            found.append(cls)
            found.extend(getattr(cls, name) for name in ("fit", "fit_transform", "transform", "kneighbors",
                                                         "kneighbors_graph"))
    return found


def test_each_docstring_lists_the_parameters_of_its_signature():
    """As scikit-learn checks its own: every parameter documented, in the signature's order, none invented."""
    for obj in documented_callables():
        assert documented_parameters(obj.__doc__) == signature_parameters(obj), obj
