"""The evaluation report: figures comparing a synthetic event table with the real one."""

import json
import math
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from functools import cached_property
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
import pandas as pd

from velora.common.event_rules import EventRule, Steps, broken_shares
from velora.common.private_training import COVERAGE
from velora.files import atomic_write

from . import metrics, page, plots
from .columns import is_numeric_column, time_as_numbers
from .discriminator import (
    cross_validated_auc,
    entity_features,
    frequent_levels,
    telling_features,
)
from .privacy import privacy_figures
from .verdicts import EXPLANATIONS

if TYPE_CHECKING:
    from velora.config import PrivateTraining

HEADLINE_FIGURES = ("discriminator_auc", "events_per_entity_ks", "gap_ks", "time_non_decreasing")
# Shown in the summary only when the training entities were given.
PRIVACY_HEADLINES = ("dcr_ratio", "membership_auc")


@dataclass
class _Table:
    """One side of the comparison: times as numbers, rows in time order within entities."""

    events: pd.DataFrame
    first_rows: pd.DataFrame  # one row per entity, for constant columns

    @classmethod
    def of(cls, df: pd.DataFrame, id_col: str, time_col: str) -> "_Table":
        events = df.assign(**{time_col: time_as_numbers(df[time_col])})
        events = events.sort_values([id_col, time_col], kind="stable", ignore_index=True)
        return cls(events, events.drop_duplicates(id_col, ignore_index=True))


@dataclass
class _Columns:
    """The roles of the compared columns."""

    id_col: str
    time_col: str
    event_cols: list[str]
    const_cols: list[str]
    numeric: set[str]
    is_date: bool  # times are seconds since the epoch, so gaps read best in hours

    def categorical(self, cols: Sequence[str]) -> list[str]:
        return [col for col in cols if col not in self.numeric]

    def kind(self, col: str) -> str:
        """The column's kind in words, as the report shows it."""
        if col == self.time_col:
            return "time column, " + ("dates" if self.is_date else "numbers")
        role = "constant (one row per entity)" if col in self.const_cols else "event"
        return f"{'numeric' if col in self.numeric else 'categorical'} {role} column"


@dataclass(frozen=True)
class Plot:
    """One plot of the report: its caption and its PNG image."""

    caption: str
    png: bytes


@dataclass
class EvaluationReport:
    """Figures of how closely a synthetic table follows the real one, and their plots.

    `guarantee` is the differential privacy the synthesizer was trained with, if any
    (`velora.config.PrivateTraining`): the report states its ε and δ and what they cover.

    `figures` maps stable names ("marginal_ks/<col>", "gap_ks", "discriminator_auc", ...) to
    numbers; NaN where a figure cannot be computed (e.g. no entity has two events). The
    privacy figures ("dcr_ratio", "membership_auc", ...) are there only when the training
    entities were given; so is `reference`, the distances and the detector's AUC of the
    held-out real entities against the training entities, what a second real sample reaches.
    In a notebook the report shows itself as the headline and tables of `report.html`.
    """

    figures: dict[str, float]
    _real: _Table = field(repr=False)
    _synthetic: _Table = field(repr=False)
    _columns: _Columns = field(repr=False)
    _features: tuple[pd.DataFrame, pd.DataFrame] = field(repr=False)  # real, synthetic
    reference: dict[str, float] = field(default_factory=dict)
    _training: _Table | None = field(default=None, repr=False)
    _seed: int = field(default=0, repr=False)
    guarantee: "PrivateTraining | None" = None

    def to_json(self, path: str | Path) -> Path:
        """Write every figure to a JSON object, NaN and infinity as null.

        Parameters
        ----------
        path : str or Path
            The file, written atomically.

        Returns
        -------
        Path
            The file written.
        """
        path = Path(path)
        figures = {**self.figures, **self.guarantee_figures}
        finite = {k: (v if math.isfinite(v) else None) for k, v in figures.items()}
        with atomic_write(path) as temporary:
            temporary.write_text(json.dumps(finite, indent=2) + "\n")
        return path

    def summary(self) -> str:
        """The headline figures, one per line."""
        names = [*HEADLINE_FIGURES, *(n for n in PRIVACY_HEADLINES if n in self.figures)]
        lines = [f"{name:<22} {self.figures[name]:.3f}" for name in names]
        lines += [f"{name:<22} {value:.3g}" for name, value in self.guarantee_figures.items()]
        return "\n".join(lines)

    @property
    def guarantee_figures(self) -> dict[str, float]:
        """The ε spent per entity and the δ of private training ("dp_epsilon", "dp_delta");
        none without it."""
        if self.guarantee is None:
            return {}
        return {"dp_epsilon": self.guarantee.epsilon_spent, "dp_delta": self.guarantee.delta}

    @property
    def guarantee_text(self) -> str:
        """What the private training's ε and δ are and cover, in words; empty without it."""
        if self.guarantee is None:
            return ""
        private = self.guarantee
        return (
            f"Trained with differential privacy per entity: ε = {private.epsilon_spent:.3g}, "
            f"δ = {private.delta:.3g} ({private.steps} steps, noise multiplier "
            f"{private.noise_multiplier:.3g}, clip norm {private.clip_norm:g}). {COVERAGE}"
        )

    @property
    def compared(self) -> str:
        """What was compared with what, in a sentence."""
        real = f"{_size(self._real)} real entities"
        if self._training is None:
            real += " (not held out of training, or not known to be)"
        else:
            real += f" held out of training (trained on {_size(self._training)} others)"
        return f"{_size(self._synthetic)} synthetic entities against {real}."

    @property
    def column_kinds(self) -> dict[str, str]:
        """Each compared column, the time column first, with its kind in words."""
        cols = self._columns
        return {col: cols.kind(col) for col in [cols.time_col, *cols.event_cols, *cols.const_cols]}

    @cached_property
    def telling_features(self) -> pd.DataFrame:
        """The per-entity summaries that most give the synthetic entities away: the drop of
        the detector's held-out ROC AUC when each is shuffled, and its real and synthetic
        medians, most telling first."""
        return telling_features(*self._features, seed=self._seed)

    def write(self, directory: str | Path) -> Path:
        """Write `report.html`, one self-contained page of figures and plots, beside
        `report.md` with PNG plots, and `report.json`, into a folder.

        Parameters
        ----------
        directory : str or Path
            The folder, created if need be.

        Returns
        -------
        Path
            The path of `report.html`.
        """
        directory = Path(directory)
        directory.mkdir(parents=True, exist_ok=True)
        self.to_json(directory / "report.json")
        drawn = self._draw()
        for name, plot in drawn.items():
            with atomic_write(directory / f"{name}.png") as temporary:
                temporary.write_bytes(plot.png)
        with atomic_write(directory / "report.md") as temporary:
            temporary.write_text(self._markdown(drawn))
        html = directory / "report.html"
        with atomic_write(html) as temporary:
            temporary.write_text(page.render_page(self, drawn), encoding="utf-8")
        return html

    def _repr_html_(self) -> str:
        return page.render_fragment(self)

    def _draw(self) -> dict[str, Plot]:
        """Every plot, keyed by a name fit for a file."""
        real, synthetic, cols = self._real, self._synthetic, self._columns
        drawn = {}
        for col, a, b in _marginal_pairs(real, synthetic, cols):
            unit = "entities" if col in cols.const_cols else "events"
            if col not in cols.numeric:
                figure = plots.categories_figure(a, b, col, unit=unit)
            else:
                as_dates = col == cols.time_col and cols.is_date
                figure = plots.numeric_figure(a, b, col, unit=unit, as_dates=as_dates)
            drawn[f"marginal_{col}"] = Plot(f"Distribution of {col}", plots.png_bytes(figure))
        for col in cols.categorical(cols.event_cols):
            counts = [_transitions(t, cols, col) for t in (real, synthetic)]
            figure = plots.transitions_figure(*counts, col)
            drawn[f"transitions_{col}"] = Plot(f"Transitions of {col}", plots.png_bytes(figure))
        return drawn | self._draw_sequences()

    def _draw_sequences(self) -> dict[str, Plot]:
        """Events per entity, gaps between events and start times."""
        real, synthetic, cols = self._real, self._synthetic, self._columns
        sides = (real, synthetic)
        lengths = [metrics.events_per_entity(t.events, cols.id_col) for t in sides]
        unit, scale = ("hours", 3600.0) if cols.is_date else ("time units", 1.0)
        gaps = [_gaps(t, cols) / scale for t in sides]
        starts = [t.first_rows[cols.time_col] for t in sides]
        figures = {
            "lengths": ("Events per entity", lengths, "entities", False),
            "gaps": (f"Gap between events ({unit})", gaps, "gaps", False),
            "starts": ("Start time of an entity", starts, "entities", cols.is_date),
        }
        return {
            name: Plot(
                title,
                plots.png_bytes(plots.numeric_figure(*pair, title, unit=side, as_dates=dates)),
            )
            for name, (title, pair, side, dates) in figures.items()
        }

    def _markdown(self, drawn: dict[str, Plot]) -> str:
        lines = [
            "# Evaluation report",
            "",
            f"{self.compared} {len(self._real.events)} real and "
            f"{len(self._synthetic.events)} synthetic events.",
            "",
            *([self.guarantee_text, ""] if self.guarantee is not None else []),
            "| figure | value | meaning |",
            "|---|---|---|",
        ]
        for name, value in self.figures.items():
            lines.append(f"| `{name}` | {value:.4f} | {EXPLANATIONS[name.split('/')[0]]} |")
        lines.append("")
        for name, plot in drawn.items():
            lines += [f"## {plot.caption}", "", f"![{plot.caption}]({name}.png)", ""]
        return "\n".join(lines)


def _size(table: _Table) -> int:
    return len(table.first_rows)


def _marginal_pairs(
    real: _Table, synthetic: _Table, cols: _Columns
) -> Iterator[tuple[str, pd.Series, pd.Series]]:
    """Each compared column with its real and synthetic values (one per entity if constant)."""
    for col in [cols.time_col, *cols.event_cols, *cols.const_cols]:
        side = "first_rows" if col in cols.const_cols else "events"
        yield col, getattr(real, side)[col], getattr(synthetic, side)[col]


def _gaps(table: _Table, cols: _Columns) -> pd.Series:
    return metrics.gaps(table.events[cols.time_col], table.events[cols.id_col])


def _transitions(table: _Table, cols: _Columns, col: str) -> pd.DataFrame:
    return metrics.transition_counts(table.events[col], table.events[cols.id_col])


def evaluate(
    real: pd.DataFrame,
    synthetic: pd.DataFrame,
    *,
    id_col: str,
    time_col: str,
    event_cols: list[str],
    const_cols: Sequence[str] = (),
    seed: int = 0,
    training: pd.DataFrame | None = None,
    rules: Sequence[EventRule] = (),
    guarantee: "PrivateTraining | None" = None,
) -> EvaluationReport:
    """Compare a synthetic event table with the real one, both one row per event.

    Parameters
    ----------
    real, synthetic : pd.DataFrame
        The tables, in the same long layout. Times may be date-times, date text or numbers.
    id_col, time_col : str
        The entity id and the time of each event.
    event_cols : list of str
        Columns compared on every row.
    const_cols : sequence of str
        Columns constant within an entity, compared on one row per entity (its first event).
    seed : int
        Fixes the discriminator's subsampling and folds.
    training : pd.DataFrame, optional
        The real entities the generator was trained on, in the same layout; `real` then holds
        entities held out of training, and the figures gain the privacy figures, which tell
        whether synthetic entities sit closer to training entities than unseen real ones do.
    rules : sequence of EventRule
        Rules across each entity's events (`velora.common.event_rules`): the figures gain,
        per rule, the share of synthetic entities that break it ("rule_broken/<rule>") and
        the share of real ones ("rule_broken_real/<rule>", 0 for a rule of the real table).
    guarantee : PrivateTraining, optional
        The differential privacy the synthesizer was trained with (its
        `config.private`): the report states its ε and δ, and what they cover, beside the
        privacy figures.

    Returns
    -------
    EvaluationReport
        The figures by name (see the documentation's table), the plots, and `write`.

    Raises
    ------
    KeyError
        A table lacks one of the named columns.
    ValueError
        A rule names a column the tables lack.
    """
    const_cols = list(const_cols)
    frames = [("real", real), ("synthetic", synthetic)]
    if training is not None:
        frames.append(("training", training))
    for name, df in frames:
        missing = [c for c in [id_col, time_col, *event_cols, *const_cols] if c not in df]
        if missing:
            raise KeyError(f"{name} table lacks the columns {missing}")
    cols = _Columns(
        id_col,
        time_col,
        list(event_cols),
        const_cols,
        numeric={c for c in [*event_cols, *const_cols] if is_numeric_column(real[c])},
        is_date=not is_numeric_column(real[time_col]),
    )
    cols.numeric.add(time_col)
    real_table, synthetic_table = (_Table.of(df, id_col, time_col) for df in (real, synthetic))
    levels = _category_levels(real_table, cols)
    real_x, synthetic_x = (_entity_features(t, cols, levels) for t in (real_table, synthetic_table))
    training_table = None if training is None else _Table.of(training, id_col, time_col)
    real_sides = [real_table] if training_table is None else [real_table, training_table]
    figures = {
        **_distance_figures(real_table, synthetic_table, real_x, synthetic_x, cols, seed),
        **_consistency_figures(synthetic, cols),
        **_time_range_figures(real_sides, synthetic_table, cols),
        **_rule_figures(rules, real_table, synthetic_table, cols),
    }
    reference = {}
    if training_table is not None:
        training_x = _entity_features(training_table, cols, levels)
        figures.update(
            privacy_figures(*(x.to_numpy(float) for x in (training_x, real_x, synthetic_x)))
        )
        # A second real sample against the first: how far apart the figures read by chance.
        reference = _distance_figures(real_table, training_table, real_x, training_x, cols, seed)
    return EvaluationReport(
        figures,
        real_table,
        synthetic_table,
        cols,
        (real_x, synthetic_x),
        reference=reference,
        _training=training_table,
        _seed=seed,
        guarantee=guarantee,
    )


def _rule_figures(
    rules: Sequence[EventRule], real: _Table, synthetic: _Table, cols: _Columns
) -> dict[str, float]:
    steps = {
        side: Steps.of(table.events, cols.id_col, cols.time_col)
        for side, table in (("rule_broken", synthetic), ("rule_broken_real", real))
    }
    for rule in rules:
        rule.check_columns(list(real.events.columns))
    # A rule that leaves its values to the real table reads them there; it keeps its name.
    resolved = [rule.resolved(steps["rule_broken_real"]) for rule in rules]
    shares = {side: broken_shares(resolved, side_steps) for side, side_steps in steps.items()}
    return {
        f"{side}/{rule.name}": shares[side][read.name]
        for rule, read in zip(rules, resolved, strict=True)
        for side in ("rule_broken", "rule_broken_real")
    }


def _distance_figures(
    real: _Table,
    other: _Table,
    real_x: pd.DataFrame,
    other_x: pd.DataFrame,
    cols: _Columns,
    seed: int,
) -> dict[str, float]:
    """The figures of how far another table lies from the real one, the detector's included."""
    return {
        **_marginal_figures(real, other, cols),
        **_sequence_figures(real, other, cols),
        "discriminator_auc": cross_validated_auc(
            real_x.to_numpy(float), other_x.to_numpy(float), seed=seed
        ),
    }


def _marginal_figures(real: _Table, synthetic: _Table, cols: _Columns) -> dict[str, float]:
    figures = {}
    for col, a, b in _marginal_pairs(real, synthetic, cols):
        if col in cols.numeric:
            figures[f"marginal_ks/{col}"] = metrics.ks_statistic(a, b)
        else:
            figures[f"marginal_tvd/{col}"] = metrics.total_variation(a, b)
    return figures


def _sequence_figures(real: _Table, synthetic: _Table, cols: _Columns) -> dict[str, float]:
    sizes = [metrics.events_per_entity(t.events, cols.id_col) for t in (real, synthetic)]
    figures = {
        "events_per_entity_ks": metrics.ks_statistic(*sizes),
        "gap_ks": metrics.ks_statistic(_gaps(real, cols), _gaps(synthetic, cols)),
    }
    for col in cols.categorical(cols.event_cols):
        counts = [_transitions(t, cols, col) for t in (real, synthetic)]
        figures[f"transition_tvd/{col}"] = metrics.transition_distance(*counts)
    return figures


def _consistency_figures(synthetic: pd.DataFrame, cols: _Columns) -> dict[str, float]:
    """Checks of the synthetic table alone, on its rows in the order given."""
    ids = synthetic[cols.id_col]
    figures = {
        f"constant_within_entity/{col}": metrics.share_constant(synthetic[col], ids)
        for col in cols.const_cols
    }
    times = time_as_numbers(synthetic[cols.time_col])
    figures["time_non_decreasing"] = metrics.share_non_decreasing(times, ids)
    return figures


def _time_range_figures(
    real_sides: list[_Table], synthetic: _Table, cols: _Columns
) -> dict[str, float]:
    """Where the synthetic times fall against the span of every real time."""
    real_times = pd.concat([side.events[cols.time_col] for side in real_sides])
    largest_gap = pd.concat([_gaps(side, cols) for side in real_sides]).max()
    times = synthetic.events[cols.time_col].dropna()
    beyond = np.maximum(real_times.min() - times, times - real_times.max()).clip(lower=0)
    overshoot = beyond.max() / largest_gap if len(times) and largest_gap > 0 else math.nan
    return {
        "time_outside_range": float((beyond > 0).mean()) if len(times) else math.nan,
        "time_overshoot": float(overshoot),
    }


def _category_levels(real: _Table, cols: _Columns) -> dict[str, list[str]]:
    """The levels of each categorical column that get a feature, taken from the real table.

    Every table is summarised on these levels so that all have the same feature columns.
    """
    columns = cols.categorical([*cols.event_cols, *cols.const_cols])
    return {c: frequent_levels(real.events[c]) for c in columns}


def _entity_features(
    table: _Table, cols: _Columns, category_levels: dict[str, list[str]]
) -> pd.DataFrame:
    """One row of summary features per entity, as the discriminator and privacy figures use."""
    return entity_features(
        table.events,
        id_col=cols.id_col,
        time_col=cols.time_col,
        numeric_cols=[c for c in [*cols.event_cols, *cols.const_cols] if c in cols.numeric],
        category_levels=category_levels,
    )
