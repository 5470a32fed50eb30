"""The spread of continued numbers, set by how well the model forecasts the history itself.

A model trained for many steps on a small table learns its entities by heart and forecasts
new ones too surely: on held-out entities its 80% intervals hold far fewer than 80% of the
real values. The history being continued says by how much: each of its events after an
entity's first is forecast from the events before it (`impute(..., redraw_observed=True)`),
and the factor that makes those forecasts' central 80% hold 80% of the real values widens
(or narrows) the continuation's draws of that number about their median.
"""

from collections.abc import Collection

import numpy as np
import pandas as pd

# Forecasts of each history event, and the fewest events a factor is measured on.
FORECAST_DRAWS = 20
FEWEST_FORECASTS = 20

# The share of real values the draws' central interval should hold.
CENTRAL_SHARE = 0.8

# The factors tried: quarter octaves from a quarter to 32.
FACTORS = 2.0 ** (np.arange(-8, 21) / 4)


def central_coverage(draws: np.ndarray, truth: np.ndarray, share: float = CENTRAL_SHARE):
    """Per row of `draws` ([rows, draws]), the chance that the real value's randomised PIT
    falls in the central `share` of the draws: whether the central interval holds it, where
    ties among the draws (whole numbers, a regular schedule) count by their share of it."""
    truth = np.asarray(truth, dtype=float)[:, None]
    below = np.mean(draws < truth, axis=1)
    at_or_below = np.mean(draws <= truth, axis=1)
    low, high = (1 - share) / 2, (1 + share) / 2
    tied = at_or_below - below
    overlap = np.clip(np.minimum(at_or_below, high) - np.maximum(below, low), 0.0, None)
    inside = ((low <= below) & (below <= high)).astype(float)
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


def spread_factors(
    synthesizer, events: pd.DataFrame, columns: list[str], *, seed: int
) -> dict[str, np.ndarray]:
    """Per column of `columns` (numbers), the factor of each place in an entity (0 for its
    first event; the last factor holds for every later place), measured on the one-step
    forecasts of the events of `events` (the training layout) at that place. The model grows
    surer the more of an entity it has read, so each place gets its own factor; places with
    fewer than `FEWEST_FORECASTS` events are measured together with all later ones."""
    events = events.reset_index(drop=True)
    forecasts = synthesizer.impute(events, draws=FORECAST_DRAWS, seed=seed, redraw_observed=True)
    order = events.sort_values(synthesizer.time_idx, kind="stable")
    place = order.groupby(synthesizer.id_idx).cumcount().sort_index().to_numpy()
    groups = _place_groups(place)
    factors = {}
    for col in columns:
        drawn = forecasts[col].to_numpy(dtype=float).reshape(FORECAST_DRAWS, -1).T
        truth = pd.to_numeric(events[col], errors="coerce").to_numpy(dtype=float)
        by_group = [spread_factor(drawn[rows], truth[rows]) for rows in groups]
        factors[col] = np.array([by_group[0], *by_group])
    return factors


def _place_groups(place: np.ndarray) -> list[np.ndarray]:
    """The events of each place from 1 on; the first place of too few events and all after
    it go with the place before (the last group holds every later place)."""
    places = 1
    while np.count_nonzero(place == places + 1) >= FEWEST_FORECASTS:
        places += 1
    return [place == p for p in range(1, places)] + [place >= places]


def widened(
    new: pd.DataFrame,
    factors: dict[str, np.ndarray],
    read: pd.Series,
    *,
    id_col: str,
    draw_col: str,
    levels: Collection[str] = (),
) -> pd.DataFrame:
    """The continuation `new` (rows of each entity's draws in time order) with each column's
    draws of an entity's k-th new event moved about their median by the column's factor of
    its place (`read[entity]` events read before it, plus k), kept within the range drawn,
    whole where every draw was, and on the values drawn for columns of `levels` (numbers
    the model holds as categories)."""
    step = new.groupby([id_col, draw_col], sort=False).cumcount()
    place = new[id_col].map(read).to_numpy() + step.to_numpy()
    widened_new = new.copy()
    for col, by_place in factors.items():
        factor = by_place[np.minimum(place, len(by_place) - 1)]
        if np.all(factor == 1.0):
            continue
        values = pd.to_numeric(new[col], errors="coerce").astype(float)
        median = values.groupby([new[id_col], step]).transform("median")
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
