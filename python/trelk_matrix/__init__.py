"""Cache-aligned sparse matrices and k-NN graphs for single-cell RNA-seq data."""

from importlib.metadata import version as _installed_version
from importlib.util import find_spec as _find_spec

from . import _wrapped
from . import index_pickle as _index_pickle  # noqa: F401  (HnswIndex.__reduce__ calls into it)
from . import trelk_matrix_py
from .errors import (IndexFileError, IndexFileNotFoundError, IndexIsADirectoryError, IndexNotADirectoryError,
                     IndexPermissionError)
from .graphs import to_csr
from .labels import label_names, transfer_labels
from .matrices import to_block_csr
from .recall import RecallWarning
from .trelk_matrix_py import *  # noqa: F401,F403  (the compiled module is the core of the public surface)

# The graph functions behind errors that name the call taking a wrongly passed
# argument's kind; the classes' methods get the same in place.
from ._wrapped import build_knn_graph, build_knn_graph_dense  # noqa: E402,F401
from .knn import knn_graph  # noqa: E402
from .scanpy_neighbors import neighbors  # noqa: E402  (imports scanpy when called)

_wrapped.install()

__all__ = [name for name in dir(trelk_matrix_py) if not name.startswith("_")] + [
    "to_csr", "to_block_csr", "knn_graph", "neighbors", "RecallWarning", "label_names", "transfer_labels",
    "IndexFileError", "IndexFileNotFoundError", "IndexPermissionError", "IndexIsADirectoryError",
    "IndexNotADirectoryError"]
if _find_spec("sklearn") is not None:
    __all__ += ["CosineKNNTransformer", "KNNTransformer"]  # noqa: F405  (served by __getattr__)
__doc__ = trelk_matrix_py.__doc__
# The version is written once, in pyproject.toml; the installed metadata carries it here.
__version__: str = _installed_version("trelk_matrix")


def __dir__() -> list[str]:
    # The lazily imported transformer is listed too, as tab completion expects.
    return sorted(set(globals()) | set(__all__))


def __getattr__(name: str):
    # The transformer needs scikit-learn, an optional extra: imported on first use.
    if name in ("CosineKNNTransformer", "KNNTransformer"):
        try:
            from . import transformer
        except ModuleNotFoundError as error:
            missing = (error.name or "scikit-learn").partition(".")[0]
            raise ImportError(f"{name} needs {missing}: pip install 'trelk_matrix[sklearn]'") from error
        return getattr(transformer, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
