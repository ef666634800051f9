"""Cache-aligned sparse matrices and cosine k-NN graphs for single-cell RNA-seq data."""

from . import trelk_matrix_py
from .trelk_matrix_py import *  # noqa: F401,F403  (the compiled module is the whole public surface)

__all__ = [name for name in dir(trelk_matrix_py) if not name.startswith("_")]
__doc__ = trelk_matrix_py.__doc__
