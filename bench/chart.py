"""The chart: throughput by content size, ours against the glue, for encode and
decode of every type."""
import os

from harness import MiB, size_label

COLOURS = {"NONE": "tab:blue", "LZ4": "tab:orange", "LZ4_HC": "tab:green"}
# The stdlib text at growing sizes makes the lines.
LADDER = ("abc", "text 1K", "text 64K", "text 8M", "text")
# The other corpora are single markers. random and zeros are as large as the
# text: each is drawn this many times further right, so that none hides another.
MARKERS = {"binary": ("s", 1.0), "random": ("^", 3.0), "zeros": ("D", 9.0)}


def write_chart(groups, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import NullLocator

    fig, axes = plt.subplots(1, 2, figsize=(13, 5.5), sharey=True)
    for ax, op in zip(axes, ("encode", "decode")):
        for t, colour in COLOURS.items():
            cells = [g for g in groups if g.labels["op"] == op and g.labels.get("type") == t]
            series = sorted((g for g in cells if g.labels["corpus"] in LADDER), key=lambda g: g.size)
            xs = [g.size for g in series]
            for who, style in (("ours", "-"), ("glue", "--")):
                ax.plot(xs, [g.throughput(who) for g in series], style, marker="o", color=colour,
                        label=f"{t} {who}")
                for g in cells:
                    if g.labels["corpus"] in MARKERS:
                        marker, shift = MARKERS[g.labels["corpus"]]
                        ax.plot([g.size * shift], [g.throughput(who)], marker=marker, color=colour,
                                fillstyle="full" if who == "ours" else "none", linestyle="none")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ticks = sorted({g.size for g in groups if g.labels["corpus"] in LADDER})
        # 8 and 16 MiB sit too close on this axis for two labels: the 8 MiB point
        # is named in the axis caption instead.
        labels = ["" if t == 8 * MiB else size_label(t) for t in ticks]
        ax.set_xticks(ticks, labels, fontsize=8)
        ax.xaxis.set_minor_locator(NullLocator())
        ax.set_xlabel("content size; line: stdlib text (its unlabelled point: 8 MiB, NONE only);\n"
                      "markers: \u25a0 binary (8.3 MiB), \u25b2 random and \u25c6 zeros\n"
                      "(16 MiB, drawn right of it for legibility)")
        ax.set_title(f"{op} (filled/solid: ours, hollow/dashed: glue)")
        ax.grid(True, which="both", alpha=0.3)
    axes[0].set_ylabel("MB/s of content")
    axes[0].legend(fontsize=8, ncol=2)
    fig.suptitle("wexo_engine vs hand-written glue (struct + zlib.crc32 + python3-lz4)")
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=110)
    print(f"\nchart written to {path}")
