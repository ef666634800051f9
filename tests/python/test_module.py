import glob
import os
import shutil
import subprocess
import sys

import pytest

import trelk_matrix as tm


def test_surface_and_docstrings():
    assert tm.has_hnsw() is True
    assert tm.trelk_matrix_py.__doc__.startswith("Cache-aligned Block_CSR sparse matrix engine")
    assert tm.to_aligned.__doc__ is not None and "READ-ONLY" in tm.to_aligned.__doc__


def _other_interpreters():
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    if shutil.which("pyenv"):
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip() or root
    return sorted(glob.glob(os.path.join(root, "versions", "3.1[0-2].*", "bin", "python3.1?")))[-1:]


def test_other_interpreter_is_refused_at_import():
    others = _other_interpreters()
    if not others:
        pytest.skip("no other CPython interpreter on this machine")
    so = tm.trelk_matrix_py.__file__
    code = (
        "import importlib.machinery, importlib.util, os, sys\n"
        # Resolve symbols lazily so that the loader reaches the module's own
        # version check instead of stopping at the first 3.13-only symbol.
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        f"loader = importlib.machinery.ExtensionFileLoader('trelk_matrix_py', {so!r})\n"
        f"spec = importlib.util.spec_from_file_location('trelk_matrix_py', {so!r}, loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print('ImportError:', e)\n"
    )
    out = subprocess.run([others[0], "-c", code], capture_output=True, text=True, timeout=60)
    assert "ImportError: Python version mismatch: module was compiled for Python 3.13, but the interpreter " \
           "version is incompatible: 3.1" in out.stdout, out.stdout + out.stderr


def test_reimport_returns_the_cached_module():
    code = (
        "import sys, trelk_matrix.trelk_matrix_py as a\n"
        "del sys.modules['trelk_matrix.trelk_matrix_py']\n"
        "import trelk_matrix.trelk_matrix_py as b\n"
        "print(a is b)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "True", out.stderr
