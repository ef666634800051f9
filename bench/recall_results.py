"""The recall-kinds runs on disk: one JSON file of measurements, merged run after run, that the table and the
picture are both made from (so the picture can be redrawn without building anything again).

Each entry is one builder setting on one kind of data at one size: n, kind, metric, k, threads, family, setting,
wall and cpu seconds, peak resident bytes, tie-aware recall, and what the builder adds (our estimate, a warning)."""

from __future__ import annotations

import json
import os
import time

TARGET = 0.97
DEFAULT_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results", "recall_kinds.json")
KEY = ("n", "kind", "metric", "k", "setting")


def load(path: str = DEFAULT_PATH) -> list[dict]:
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return json.load(f)["entries"]


def merge(entries: list[dict], path: str = DEFAULT_PATH) -> None:
    """Adds the entries to the file; a new measurement of the same setting, kind, size and metric replaces the
    old one, so runs at different sizes (50k today, 1M on a quiet machine later) accumulate."""
    kept = {tuple(e[f] for f in KEY): e for e in load(path)}
    for e in entries:
        kept[tuple(e[f] for f in KEY)] = dict(e, recorded=time.strftime("%Y-%m-%d %H:%M"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w") as f:
        json.dump({"entries": list(kept.values())}, f, indent=1)
    os.replace(path + ".tmp", path)


def reported(entries: list[dict]) -> dict:
    """The setting each family is reported at, per (n, kind, metric): the fastest that reaches the target recall,
    else its best recall. Ours is reported at its defaults, never at the first pass."""
    groups: dict = {}
    for e in entries:
        if e["family"] == "ours" and e["setting"].endswith("first-pass"):
            continue
        family = e["setting"] if e["family"] == "ours" else e["family"]
        groups.setdefault((e["n"], e["kind"], e["metric"], family), []).append(e)
    out = {}
    for key, group in groups.items():
        reaching = [e for e in group if e["recall"] >= TARGET]
        out[key] = min(reaching, key=lambda e: e["wall"]) if reaching else max(group, key=lambda e: e["recall"])
    return out
