"""Cache-aligned sparse matrices and cosine k-NN graphs for single-cell RNA-seq data."""

from importlib.metadata import version as _installed_version
from importlib.util import find_spec as _find_spec

from . import index_pickle as _index_pickle  # noqa: F401  (HnswIndex.__reduce__ calls into it)
from . import trelk_matrix_py
from .graphs import to_csr
from .trelk_matrix_py import *  # noqa: F401,F403  (the compiled module is the core of the public surface)

__all__ = [name for name in dir(trelk_matrix_py) if not name.startswith("_")] + ["to_csr"]
if _find_spec("sklearn") is not None:
    __all__.append("CosineKNNTransformer")
__doc__ = trelk_matrix_py.__doc__
# The version is written once, in pyproject.toml; the installed metadata carries it here.
__version__: str = _installed_version("trelk_matrix")


def __getattr__(name: str):
    # The transformer needs scikit-learn, an optional extra: imported on first use.
    if name == "CosineKNNTransformer":
        try:
            from .transformer import CosineKNNTransformer
        except ModuleNotFoundError as error:
            missing = (error.name or "scikit-learn").partition(".")[0]
            raise ImportError(f"CosineKNNTransformer needs {missing}: pip install 'trelk_matrix[sklearn]'") from error
        return CosineKNNTransformer
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
