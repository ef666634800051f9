"""Recall against time from the recall-kinds results (bench/results/recall_kinds.json): one panel per size,
a colour per builder, a marker per kind of data; a builder's settings on one kind are joined from cheap to
thorough (ours: from its first pass to its defaults), and the setting it is reported at is drawn large.

    .venv-bench/bin/python bench/plot_recall_time.py [--results bench/results/recall_kinds.json]
        [--out docs/recall_vs_time.png] [--metric euclidean] [--sizes 50000,200000,1000000]
"""

from __future__ import annotations

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import recall_results  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A builder's line: ours by method (first pass and defaults on one line), the anchors by family.
LINES = {"ours-hnsw": ("ours (HNSW)", "#d62728"), "ours-nndescent": ("ours (NN-descent)", "#ff7f0e"),
         "pynndescent": ("pynndescent", "#1f77b4"), "hnswlib": ("hnswlib", "#2ca02c"),
         "pipnn": ("PiPNN", "#9467bd"), "glass": ("pyglass", "#8c564b")}
MARKERS = "osD^vP*Xhp<>"


def line_of(entry: dict) -> str:
    return entry["setting"].removesuffix("-first-pass") if entry["family"] == "ours" else entry["family"]


def size_label(n: int) -> str:
    return f"{n // 1_000_000}M" if n % 1_000_000 == 0 else f"{n // 1000}k"


def draw(entries: list[dict], sizes: list[int], metric: str, out: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.ticker import FuncFormatter, NullFormatter

    entries = [e for e in entries if e["metric"] == metric]
    chosen = {id(e) for e in recall_results.reported(entries).values()}
    kinds = list(dict.fromkeys(e["kind"] for e in entries))
    marker = {kind: MARKERS[i % len(MARKERS)] for i, kind in enumerate(kinds)}
    fig, axes = plt.subplots(1, len(sizes), figsize=(5.2 * len(sizes), 4.6), sharey=True, squeeze=False)
    for ax, n in zip(axes[0], sizes):
        here = [e for e in entries if e["n"] == n]
        ax.set_title(f"{size_label(n)} cells x 50")
        ax.axhline(recall_results.TARGET, color="grey", lw=0.8, ls="--")
        ax.set_xscale("log")
        # Plain seconds on the major ticks only: log-scale minor labels collide within a decade.
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        ax.xaxis.set_minor_formatter(NullFormatter())
        ax.set_xlabel("wall time, s (log)")
        ax.grid(alpha=0.3, which="both")
        if not here:
            ax.text(0.5, 0.5, "not run yet", transform=ax.transAxes, ha="center", va="center", color="grey",
                    fontsize=14)
            continue
        for kind in kinds:
            for line, (_, colour) in LINES.items():
                points = sorted((e for e in here if e["kind"] == kind and line_of(e) == line),
                                key=lambda e: e["wall"])
                if not points:
                    continue
                ax.plot([e["wall"] for e in points], [e["recall"] for e in points], color=colour, lw=0.8,
                        alpha=0.6, marker=marker[kind], ms=3.5)
                for e in points:
                    if id(e) in chosen:
                        ax.plot(e["wall"], e["recall"], color=colour, marker=marker[kind], ms=8,
                                markeredgecolor="black", markeredgewidth=0.6)
        threads = sorted({e["threads"] for e in here})
        ax.text(0.98, 0.02, f"{'/'.join(map(str, threads))} threads", transform=ax.transAxes, ha="right",
                va="bottom", fontsize=8, color="grey")
    axes[0][0].set_ylabel(f"tie-aware recall@{entries[0]['k'] if entries else 15} ({metric})")
    builders = [Line2D([], [], color=c, lw=2, label=name) for line, (name, c) in LINES.items()
                if any(line_of(e) == line for e in entries)]
    shapes = [Line2D([], [], color="grey", marker=marker[kind], ls="", label=kind) for kind in kinds]
    fig.legend(handles=builders + shapes, loc="lower center", ncol=max(1, len(builders) + len(shapes)) // 2 + 1,
               fontsize=8, frameon=False)
    fig.suptitle("Self-graph recall against build time: each builder's settings from cheap to thorough, "
                 "the reported one large", fontsize=10)
    fig.tight_layout(rect=(0, 0.1, 1, 0.95))
    os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
    fig.savefig(out, dpi=110)
    print(f"drew {out} from {len(entries)} measurements")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", default=recall_results.DEFAULT_PATH)
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "recall_vs_time.png"))
    parser.add_argument("--metric", default="euclidean")
    parser.add_argument("--sizes", default="50000,200000,1000000")
    args = parser.parse_args()
    entries = recall_results.load(args.results)
    if not entries:
        raise SystemExit(f"no results in {args.results}: run `make -C bench recall-kinds` first")
    draw(entries, [int(s) for s in args.sizes.split(",")], args.metric, args.out)


if __name__ == "__main__":
    main()
