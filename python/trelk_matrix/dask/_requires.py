"""The one place that imports the optional Dask stack, with a clear message
when it is missing (the rest of trelk_matrix never needs it)."""

import importlib

_HINT = "install the optional extra: pip install 'trelk_matrix[dask]'"


def require(module):
    try:
        return importlib.import_module(module)
    except ImportError as exc:  # pragma: no cover - exercised only without the extra
        raise ImportError(f"trelk_matrix.dask: needs {module.split('.')[0]} ({_HINT})") from exc
