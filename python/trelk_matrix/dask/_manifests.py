"""What the two stored forms of the Dask layer (a sharded index, a graph as .npy files) share in their manifests:
how a refusal to open one reads, and which version a metric is written under."""

from __future__ import annotations

COSINE = "cosine"


def refusal(call: str, directory, what: str) -> RuntimeError:
    """The error a reader raises for a folder it will not open."""
    return RuntimeError(f"{call}: '{directory}': {what}")


def version_for(metric: str, plain: int, with_metric: int) -> int:
    """The version a manifest of ``metric`` is written under: a cosine output writes exactly what outputs wrote
    before they named a metric (a reader that knows only that version assumed cosine); any other metric needs a
    reader that knows the "metric" field, so its version refuses the older readers."""
    return plain if metric == COSINE else with_metric


def metric_in(record: dict, version: int, with_metric: int) -> str:
    """The metric a checked manifest (``record`` the part that names it) stores its values in."""
    return record["metric"] if version == with_metric else COSINE
