"""Plots comparing real and synthetic tables, drawn off screen as PNG images."""

import io

import matplotlib

matplotlib.use("Agg")  # no screen: the report is written to files

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from .metrics import MISSING, as_categories  # noqa: E402

# Categories shown in bar charts and heat maps; the rest would be unreadable.
SHOWN_LEVELS = 15
BINS = 30
# Small images, so that the page of a table of many columns stays a few megabytes.
DPI = 72
REAL, SYNTHETIC = "real", "synthetic"
_SECONDS_PER_DAY = 86400.0


def _label(category: str) -> str:
    return "(missing)" if category == MISSING else category


def png_bytes(fig: plt.Figure) -> bytes:
    """The figure as a PNG image, closed afterwards. Without the software tag matplotlib
    writes by default, the image carries no web address."""
    try:
        buffer = io.BytesIO()
        fig.savefig(buffer, dpi=DPI, format="png", metadata={"Software": None})
        return buffer.getvalue()
    finally:
        plt.close(fig)


def numeric_figure(
    real: pd.Series, synthetic: pd.Series, title: str, *, unit: str, as_dates: bool = False
) -> plt.Figure:
    """Histograms of two numeric columns overlaid on shared bins, each bar the share of its
    side's `unit` (rows, entities) in the bin; with `as_dates`, the values are seconds since
    the epoch and the axis is a date axis."""
    a, b = real.dropna().to_numpy(float), synthetic.dropna().to_numpy(float)
    if as_dates:  # matplotlib's dates are days since the epoch
        a, b = a / _SECONDS_PER_DAY, b / _SECONDS_PER_DAY
    both = np.concatenate([a, b])
    bins = np.histogram_bin_edges(both, bins=BINS) if both.size else BINS
    fig, ax = plt.subplots(figsize=(7, 2.8), layout="constrained")
    for values, name, color in ((a, REAL, "C0"), (b, SYNTHETIC, "C1")):
        weights = np.full(values.size, 1 / max(values.size, 1))
        ax.hist(values, bins=bins, weights=weights, histtype="stepfilled", alpha=0.45,
                color=color, label=f"{name} ({values.size})")  # fmt: skip
        ax.hist(values, bins=bins, weights=weights, histtype="step", color=color)
    if as_dates:
        ax.xaxis_date()
        ax.tick_params(axis="x", labelrotation=30)
    ax.set_ylabel(f"share of {unit}")
    ax.set_title(title)
    ax.legend()
    return fig


def categories_figure(
    real: pd.Series, synthetic: pd.Series, title: str, *, unit: str
) -> plt.Figure:
    """Category shares of two columns as bars side by side, most frequent real ones first."""
    p = as_categories(real).value_counts(normalize=True)
    q = as_categories(synthetic).value_counts(normalize=True)
    levels = list(p.index[:SHOWN_LEVELS]) or list(q.index[:SHOWN_LEVELS])
    x = np.arange(len(levels))
    fig, ax = plt.subplots(figsize=(max(5, 0.45 * len(levels) + 2), 3), layout="constrained")
    ax.bar(x - 0.2, p.reindex(levels, fill_value=0), width=0.4, label=REAL)
    ax.bar(x + 0.2, q.reindex(levels, fill_value=0), width=0.4, label=SYNTHETIC)
    ax.set_xticks(x, [_label(level) for level in levels], rotation=45, ha="right")
    ax.set_ylabel(f"share of {unit}")
    ax.set_title(title)
    ax.legend()
    return fig


def transitions_figure(real: pd.DataFrame, synthetic: pd.DataFrame, title: str) -> plt.Figure:
    """Heat maps of next-category probabilities given the current one: real, synthetic and
    synthetic minus real.

    Takes two `transition_counts` matrices; shows the most frequent real source categories.
    """
    levels = list(real.sum(axis=1).sort_values(ascending=False).index[:SHOWN_LEVELS])
    real_shares, synthetic_shares = (_next_shares(counts, levels) for counts in (real, synthetic))
    fig, axes = plt.subplots(1, 3, figsize=(12, 4), layout="constrained")
    panels = [(real_shares, REAL, "viridis", 0), (synthetic_shares, SYNTHETIC, "viridis", 0)]
    panels.append((synthetic_shares - real_shares, "synthetic − real", "RdBu_r", -1))
    ticks = [_label(level) for level in levels]
    for ax, (shares, name, colours, low) in zip(axes, panels, strict=True):
        image = ax.imshow(shares, vmin=low, vmax=1, cmap=colours)
        ax.set_xticks(range(len(levels)), ticks, rotation=90)
        ax.set_yticks(range(len(levels)), ticks)
        ax.set_xlabel("next")
        ax.set_ylabel("current")
        ax.set_title(f"{title}: {name}")
        fig.colorbar(image, ax=ax, shrink=0.7)
    return fig


def _next_shares(counts: pd.DataFrame, levels: list[str]) -> pd.DataFrame:
    # Shares of all next events, so the shown cells of a row may sum to less than 1.
    totals = counts.sum(axis=1).reindex(levels, fill_value=0).replace(0, 1)
    return counts.reindex(index=levels, columns=levels, fill_value=0).div(totals, axis=0)
