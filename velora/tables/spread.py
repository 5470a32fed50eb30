"""The spread of continued numbers, set by how well the model forecasts the history itself.

A model trained for many steps on a small table learns its entities by heart and forecasts
new ones too surely: on held-out entities its 80% intervals hold far fewer than 80% of the
real values. The history being continued says by how much: each of its events after an
entity's first is forecast from the events before it (`impute(..., redraw_observed=True)`),
and the factor that makes those forecasts' central 80% hold 80% of the real values widens
(or narrows) the continuation's draws of that number about their median.
"""

from collections.abc import Collection
from dataclasses import dataclass

import numpy as np
import pandas as pd

# Forecasts of each history event, and the fewest events a factor is measured on.
FORECAST_DRAWS = 20
FEWEST_FORECASTS = 20

# The share of real values the draws' central interval should hold, and its ends as
# quantiles of the draws.
CENTRAL_SHARE = 0.8
LOW, HIGH = (1 - CENTRAL_SHARE) / 2, (1 + CENTRAL_SHARE) / 2

# The factors tried: quarter octaves from a quarter to 32.
FACTORS = 2.0 ** (np.arange(-8, 21) / 4)


def central_coverage(draws: np.ndarray, truth: np.ndarray) -> np.ndarray:
    """Per row of `draws` ([rows, draws]), the chance that the real value's randomised PIT
    falls in the central `CENTRAL_SHARE` of the draws: whether the central interval holds it,
    where ties among the draws (whole numbers, a regular schedule) count by their share."""
    truth = np.asarray(truth, dtype=float)[:, None]
    below = np.mean(draws < truth, axis=1)
    at_or_below = np.mean(draws <= truth, axis=1)
    tied = at_or_below - below
    overlap = np.clip(np.minimum(at_or_below, HIGH) - np.maximum(below, LOW), 0.0, None)
    inside = ((LOW <= below) & (below <= HIGH)).astype(float)
    return np.where(tied > 0, overlap / np.where(tied > 0, tied, 1.0), inside)


def spread_factor(forecasts: np.ndarray, truth: np.ndarray) -> float:
    """The factor of `FACTORS` whose widening of the forecasts ([events, draws]) about their
    medians brings their central coverage of `truth` nearest `CENTRAL_SHARE` (nearest 1 among
    equals); 1 with fewer than `FEWEST_FORECASTS` events to tell."""
    known = ~np.isnan(truth) & ~np.isnan(forecasts).any(axis=1)
    forecasts, truth = forecasts[known], truth[known]
    if len(truth) < FEWEST_FORECASTS:
        return 1.0
    median = np.median(forecasts, axis=1, keepdims=True)
    misses = [
        abs(central_coverage(median + f * (forecasts - median), truth).mean() - CENTRAL_SHARE)
        for f in FACTORS
    ]
    order = np.lexsort((np.abs(np.log(FACTORS)), np.round(misses, 9)))
    return float(FACTORS[order[0]])


@dataclass(frozen=True)
class Spread:
    """How to widen one column's continued draws: the factor of each place in an entity (0
    for its first event), the last for every later place, and the typical width of the
    forecasts' central 80% at the places of the last factor."""

    factors: np.ndarray
    last_width: float

    def at(self, place: np.ndarray, width: np.ndarray) -> np.ndarray:
        """The factor of draws at `place` whose central 80% is typically `width` wide there
        (per draw, both arrays alike). The model grows surer the more of an entity it has
        read; whether the real values do too, the history cannot tell past the places it
        shows. There, draws narrower than the history's are widened by the square root of
        how much narrower: half way, on a log scale, between the real values' spread
        narrowing with the draws' (males' wages) and staying as it was (wages' log wages)."""
        last = len(self.factors) - 1
        factor = self.factors[np.minimum(place, last)]
        with np.errstate(divide="ignore", invalid="ignore"):
            catch_up = np.where(width > 0, self.last_width / width, 1.0)
        return np.where(place >= last, factor * np.sqrt(np.maximum(catch_up, 1.0)), factor)


def spread_factors(
    synthesizer, events: pd.DataFrame, columns: list[str], *, seed: int
) -> dict[str, Spread]:
    """The `Spread` of each of `columns` (numbers), measured on the one-step forecasts of the
    events of `events` (the training layout) at each place in an entity. The model grows
    surer the more of an entity it has read, so each place gets its own factor; places with
    fewer than `FEWEST_FORECASTS` events are measured together with all later ones."""
    events = events.reset_index(drop=True)
    forecasts = synthesizer.impute(events, draws=FORECAST_DRAWS, seed=seed, redraw_observed=True)
    order = events.sort_values(synthesizer.time_idx, kind="stable")
    place = order.groupby(synthesizer.id_idx).cumcount().sort_index().to_numpy()
    groups = _place_groups(place)
    spreads = {}
    for col in columns:
        drawn = forecasts[col].to_numpy(dtype=float).reshape(FORECAST_DRAWS, -1).T
        truth = pd.to_numeric(events[col], errors="coerce").to_numpy(dtype=float)
        by_group = [spread_factor(drawn[rows], truth[rows]) for rows in groups]
        # Too few forecasts to tell leave the draws as the model spreads them, past them too.
        last = drawn[groups[-1]]
        width = np.nanmedian(_central_width(last)) if len(last) >= FEWEST_FORECASTS else 0.0
        spreads[col] = Spread(np.array([by_group[0], *by_group]), float(np.nan_to_num(width)))
    return spreads


def _central_width(draws: np.ndarray) -> np.ndarray:
    """Per row of `draws` ([rows, draws]), the width of its central `CENTRAL_SHARE`."""
    low, high = np.nanquantile(draws, [LOW, HIGH], axis=1)
    return high - low


def _place_groups(place: np.ndarray) -> list[np.ndarray]:
    """The events of each place from 1 on; the first place of too few events and all after
    it go with the place before (the last group holds every later place)."""
    places = 1
    while np.count_nonzero(place == places + 1) >= FEWEST_FORECASTS:
        places += 1
    return [place == p for p in range(1, places)] + [place >= places]


def widened(
    new: pd.DataFrame,
    spreads: dict[str, Spread],
    read: pd.Series,
    *,
    id_col: str,
    draw_col: str,
    levels: Collection[str] = (),
) -> pd.DataFrame:
    """The continuation `new` (rows of each entity's draws in time order) with each column's
    draws of an entity's k-th new event moved about their median by its `Spread` at their
    place (`read[entity]` events read before it, plus k), kept within the range drawn,
    whole where every draw was, and on the values drawn for columns of `levels` (numbers
    the model holds as categories)."""
    step = new.groupby([id_col, draw_col], sort=False).cumcount()
    place = new[id_col].map(read).to_numpy() + step.to_numpy()
    widened_new = new.copy()
    for col, spread in spreads.items():
        values = pd.to_numeric(new[col], errors="coerce").astype(float)
        by_event = values.groupby([new[id_col], step])
        width = by_event.transform("quantile", HIGH) - by_event.transform("quantile", LOW)
        # The typical width at each place and step: entities differ in spread for their own
        # reasons, and draws spread further with every step drawn rather than read.
        typical = width.groupby([place, step.to_numpy()]).transform("median")
        factor = spread.at(place, typical.to_numpy())
        if np.all(factor == 1.0):
            continue
        median = by_event.transform("median")
        moved = (median + factor * (values - median)).clip(values.min(), values.max())
        if col in levels:
            moved = _nearest_of(moved, np.unique(values.dropna()))
        elif np.all(np.isnan(values) | (values == np.round(values))):
            moved = moved.round()
        widened_new[col] = moved.astype(new[col].dtype)
    return widened_new


def _nearest_of(values: pd.Series, levels: np.ndarray) -> pd.Series:
    """Each value as the nearest of the sorted `levels` (missing ones stay missing)."""
    x = values.to_numpy()
    upper = np.clip(np.searchsorted(levels, x), 1, len(levels) - 1)
    lower = upper - 1
    nearest = np.where(levels[upper] - x < x - levels[lower], levels[upper], levels[lower])
    return pd.Series(np.where(values.isna(), np.nan, nearest), index=values.index)
