"""Cache-aligned sparse matrices and cosine k-NN graphs for single-cell RNA-seq data."""

from importlib.metadata import version as _installed_version

from . import trelk_matrix_py
from .trelk_matrix_py import *  # noqa: F401,F403  (the compiled module is the whole public surface)

__all__ = [name for name in dir(trelk_matrix_py) if not name.startswith("_")]
__doc__ = trelk_matrix_py.__doc__
# The version is written once, in pyproject.toml; the installed metadata carries it here.
__version__: str = _installed_version("trelk_matrix")
