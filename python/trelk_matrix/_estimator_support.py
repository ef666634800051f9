"""What the transformers share besides their methods: scikit-learn's meaning of ``n_jobs`` and the checks of
the parameters they pass on to the compiled searches."""

from __future__ import annotations

import inspect
import os
from numbers import Integral

from joblib import effective_n_jobs
from sklearn.utils import _set_output

from . import trelk_matrix_py as _native
from .trelk_matrix_py import HnswIndex

# scikit-learn wraps fit_transform in a file of its own: a warning names the
# line that called it, not that wrapper. The prefix stops short of the file's
# suffix, as CPython 3.13.0 compares a file name without its last character.
SKLEARN_WRAPPERS = (os.path.splitext(inspect.getsourcefile(_set_output) or _set_output.__file__)[0],)

# The transformers' spelling of an NN-descent parameter, where it differs from the compiled call's.
NNDESCENT_NAMES = {"max_iterations": "n_iters"}


def resolve_threads(n_jobs: int | None) -> int:
    """scikit-learn's meaning of ``n_jobs``: None is 1 unless a joblib context
    (``parallel_config``) says otherwise, -1 is every core."""
    return max(1, int(effective_n_jobs(n_jobs)))


def known_metric(name) -> str | None:
    """The name the compiled layer records for the metric called ``name`` ('l2' is 'euclidean'), or None."""
    try:
        return _native._canonical_metric(name) if isinstance(name, str) else None
    except ValueError:
        return None


def check_index_parameter(name: str, value, owner: str = "CosineKNNTransformer") -> None:
    """Refuses an index parameter the index would not take, whatever the search.

    The limits are the compiled index's own: a one-point index is built with
    the parameter alone and its refusal is passed on under the parameter's
    name. A ceiling too small for that tiny index is not a fault here, only one
    too small for the data, which the search itself reports."""
    problem = None
    if not isinstance(value, Integral) or isinstance(value, bool) or value < 0:
        problem = "a non-negative integer"
    else:
        try:
            HnswIndex(1, 1, **{name: int(value)})
        except (TypeError, OverflowError):  # beyond the native integer type
            problem = "an integer the index can store"
        except ValueError as error:
            if name != "max_index_bytes":
                problem = f"a value the index accepts ({error})"
    if problem is not None:
        raise ValueError(f"{owner}: {name} must be None or {problem}, got {value!r}")
