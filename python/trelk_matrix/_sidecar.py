"""Where an index's sidecar lives: the one rule for naming it in Python."""

_SUFFIX = ".meta"


def sidecar_path(payload_path: str) -> str:
    """The sidecar file that ``HnswIndex.save_index(payload_path)`` writes beside the payload."""
    return payload_path + _SUFFIX


def payload_of_sidecar(path: str) -> str | None:
    """The payload whose sidecar ``path`` is, or None when ``path`` is not named as a sidecar."""
    return path[: -len(_SUFFIX)] if path.endswith(_SUFFIX) else None
