"""Cache-aligned sparse matrices and cosine k-NN graphs for single-cell RNA-seq data."""

from . import index_pickle as _index_pickle  # noqa: F401  (registers pickling of HnswIndex)
from . import trelk_matrix_py
from .graphs import to_csr
from .trelk_matrix_py import *  # noqa: F401,F403  (the compiled module is the core of the public surface)

__all__ = [name for name in dir(trelk_matrix_py) if not name.startswith("_")] + ["to_csr", "CosineKNNTransformer"]
__doc__ = trelk_matrix_py.__doc__


def __getattr__(name: str):
    # The transformer needs scikit-learn, an optional extra: imported on first use.
    if name == "CosineKNNTransformer":
        from .transformer import CosineKNNTransformer

        return CosineKNNTransformer
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
