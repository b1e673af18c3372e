#!/usr/bin/env python3
"""Turns the rounds that bench/compare.sh recorded into a table, and a picture.

For every input and tool: the compressed size, the ratio (input bytes per
compressed byte), the compression and decompression speed in MB/s (10^6 bytes
of input per second, median of the rounds) and each time as a multiple of
xz -9's time on the same input (below 1: faster than xz -9).

The picture has one row per input and two panels, ratio against compression
speed and ratio against decompression speed, one point per tool and level.

Usage: compare_report.py RESULTS_TSV [--plot PICTURE.png]
"""
import csv
import math
import statistics
import sys

REFERENCE = "xz -9"


def load(path):
    rows = {}
    order = []
    with open(path, newline="") as f:
        for r in csv.DictReader(f, delimiter="\t"):
            key = (r["input"], r["tool"])
            if key not in rows:
                order.append(key)
                rows[key] = {"bytes": int(r["bytes"]), "packed": set(), "c": [], "d": []}
            rows[key]["packed"].add(int(r["packed"]))
            rows[key]["c"].append(float(r["compress_s"]))
            rows[key]["d"].append(float(r["decompress_s"]))
    summary = []
    for key in order:
        v = rows[key]
        if len(v["packed"]) != 1:
            sys.exit(f"{key[1]} on {key[0]}: compressed size differs between rounds")
        summary.append({
            "input": key[0], "tool": key[1], "bytes": v["bytes"], "packed": v["packed"].pop(),
            "c": statistics.median(v["c"]), "d": statistics.median(v["d"]),
        })
    return summary


def table(summary):
    ref = {s["input"]: s for s in summary if s["tool"] == REFERENCE}
    lines = ["| input | tool | compressed bytes | ratio | compress MB/s | decompress MB/s "
             f"| compress time / {REFERENCE} | decompress time / {REFERENCE} |",
             "|---|---|---:|---:|---:|---:|---:|---:|"]
    for s in summary:
        r = ref.get(s["input"])
        rel_c = f"{s['c'] / r['c']:.2f}" if r else "-"
        rel_d = f"{s['d'] / r['d']:.2f}" if r else "-"
        lines.append(
            f"| {s['input']} ({s['bytes']:,} bytes) | {s['tool']} | {s['packed']:,} "
            f"| {s['bytes'] / s['packed']:.3f} | {s['bytes'] / 1e6 / s['c']:.2f} "
            f"| {s['bytes'] / 1e6 / s['d']:.2f} | {rel_c} | {rel_d} |")
    return "\n".join(lines)


def plot(summary, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    inputs = list(dict.fromkeys(s["input"] for s in summary))
    fig, axes = plt.subplots(len(inputs), 2, figsize=(11, 4.2 * len(inputs)), squeeze=False)
    for row, name in enumerate(inputs):
        points = [s for s in summary if s["input"] == name]
        for col, (key, what) in enumerate((("c", "compression"), ("d", "decompression"))):
            ax = axes[row][col]
            xy = [(math.log10(s["bytes"] / 1e6 / s[key]), s["bytes"] / s["packed"]) for s in points]
            xspan = max(x for x, _ in xy) - min(x for x, _ in xy) or 1
            yspan = max(y for _, y in xy) - min(y for _, y in xy) or 1
            placed = []  # label anchors so far, in spans of the panel
            for s, (x, ratio) in zip(points, xy):
                ours = s["tool"].startswith("mvesk")
                ax.scatter(10 ** x, ratio, color="tab:red" if ours else "tab:blue",
                           marker="o" if ours else "s", zorder=3)
                # Right and above the point, unless a label is already near there.
                for dx, dy, align in ((5, 4, "left"), (5, -11, "left"), (-5, 4, "right"),
                                      (-5, -11, "right")):
                    ax_ = x / xspan + dx * 0.004
                    ay = ratio / yspan + dy * 0.004
                    if all(abs(ax_ - px) > 0.12 or abs(ay - py) > 0.06 for px, py in placed):
                        break
                placed.append((ax_, ay))
                ax.annotate(s["tool"], (10 ** x, ratio), textcoords="offset points",
                            xytext=(dx, dy), ha=align, fontsize=8)
            ax.set_xscale("log")
            ax.set_xlabel(f"{what} speed, MB/s (log scale)")
            ax.set_ylabel("ratio (input / compressed)")
            ax.set_title(f"{name}: ratio against {what} speed", fontsize=10)
            ax.grid(True, which="both", alpha=0.3)
            ax.margins(x=0.25, y=0.1)
    fig.suptitle("one thread each; higher: smaller output, further right: faster", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=100)


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    summary = load(args[0])
    print(table(summary))
    if len(args) == 3 and args[1] == "--plot":
        plot(summary, args[2])
        print(f"picture: {args[2]}", file=sys.stderr)


if __name__ == "__main__":
    main()
