"""Bounds of a column's values in its encoding: what a bounded draw of the model keeps to."""

from numbers import Real
from typing import Any

import numpy as np
import pandas as pd

from velora.transformer.base import Transformer

# The search narrows its interval to one of this many parts per round, decoding them all in
# one call; rounds enough that the interval ends below float32's spacing anywhere in reach.
PARTS, ROUNDS = 1024, 6
# Encodings are scaled numbers; no fitted encoder reaches this far.
REACH = 4096.0


def _as_number(values: pd.Series) -> np.ndarray:
    """Decoded values as floats: durations in seconds, date-times in nanoseconds."""
    if values.dtype.kind == "m":
        return values.dt.total_seconds().to_numpy(np.float64)
    if values.dtype.kind == "M":
        return values.to_numpy("datetime64[ns]").astype(np.int64).astype(np.float64)
    return pd.to_numeric(values, errors="coerce").to_numpy(np.float64, na_value=np.nan)


def _decoded(transformer: Transformer, encoded: np.ndarray) -> np.ndarray:
    frame = pd.DataFrame({transformer.name: encoded.astype(np.float64)})
    return _as_number(transformer.inverse_transform(frame, produce_nans=False)[transformer.name])


def encoded_bound(transformer: Transformer, value: float, side: str) -> float | None:
    """The float32 encoding beyond which every encoding decodes on the allowed side of `value`.

    `side` "low" gives the least encoding that decodes to `value` or more; "high" the
    greatest that decodes to `value` or less. Decoding is monotone (rounding, snapping to
    levels and clipping to the fitted range included), so the bound is found by narrowing an
    interval on the transformer's own inverse, and holds exactly. None when no encoding
    decodes on the allowed side: a bound beyond everything the column can hold.
    """
    if side not in ("low", "high"):
        raise ValueError(f"side must be 'low' or 'high', not {side!r}")
    sign = 1.0 if side == "low" else -1.0

    def allowed(encoded: np.ndarray) -> np.ndarray:
        return sign * (_decoded(transformer, np.atleast_1d(encoded)) - value) >= 0

    inside, outside = sign * REACH, -sign * REACH
    if not allowed(inside)[0]:
        return None
    if allowed(outside)[0]:
        return float(-np.inf) if side == "low" else float(np.inf)
    for _ in range(ROUNDS):
        # Decoding is monotone: the allowed part of the grid is one end of it.
        grid = np.linspace(outside, inside, PARTS + 1)
        first = int(np.argmax(allowed(grid)))
        outside, inside = grid[first - 1], grid[first]
    bound = np.float32(inside)
    # float32 rounding may have stepped outside: step back in.
    while not allowed(np.float64(bound))[0]:
        bound = np.nextafter(bound, np.float32(sign * np.inf))
    return float(bound)


# Where the order of a column's draws is read: encodings on a grid this fine over this span,
# which holds every encoding a fitted scaler gives (quantiles reach 5.2).
PLATEAU_SPAN, PLATEAU_POINTS = 8.0, 16385


class ColumnBounds:
    """Bounds of a frame transformer's columns in their encodings, each given in the column's
    own terms: a duration ("1 day", a time delta) for a column of durations, else a number.
    """

    def __init__(self, transformers):
        self.transformers = {transformer.name: transformer for transformer in transformers}

    def _transformer(self, column: str) -> Transformer:
        if column not in self.transformers:
            raise ValueError(f"the model encodes no column '{column}'")
        return self.transformers[column]

    def bound(self, column: str, value: Any, side: str) -> float | None:
        """`encoded_bound` of the column's `value`."""
        transformer = self._transformer(column)
        if _decoded_kind(transformer) == "m":
            if isinstance(value, Real) and not isinstance(value, bool):
                raise ValueError(
                    f"the times are date-times: give the gap {value!r} as a duration such as "
                    "'1 day'"
                )
            return encoded_bound(transformer, pd.Timedelta(value).total_seconds(), side)
        if not isinstance(value, Real) or isinstance(value, bool):
            raise ValueError(f"'{column}' holds numbers: give {value!r} as a number")
        return encoded_bound(transformer, float(value), side)

    def plateaus(self, column: str, sign: int) -> tuple[bytes, bytes]:
        """Where a draw must be to decode no lower (`sign` 1) or no higher (-1) than another.

        Encodings that decode alike (a run of tied values, a whole number, a level) make a
        plateau, and a bound at the encoding drawn before would push every later draw up
        through it. Returns a grid of encodings and, for each of its points k, the bound for
        a draw x with grid[k] <= x < grid[k + 1]: the end of their plateau where both
        decode alike (so x does too), NaN where x is its own bound. Both as float32 bytes.
        """
        grid = np.linspace(-PLATEAU_SPAN, PLATEAU_SPAN, PLATEAU_POINTS).astype(np.float32)
        decoded = _decoded(self._transformer(column), grid.astype(np.float64))
        points = np.arange(grid.size)
        starts = np.r_[True, decoded[1:] != decoded[:-1]]
        if sign > 0:
            end = np.maximum.accumulate(np.where(starts, points, 0))
        else:
            ends = np.r_[decoded[1:] != decoded[:-1], True]
            end = np.minimum.accumulate(np.where(ends, points, grid.size - 1)[::-1])[::-1]
        flat = np.r_[decoded[1:] == decoded[:-1], False]
        bounds = np.where(flat, grid[end], np.nan).astype(np.float32)
        return grid.tobytes(), bounds.tobytes()


def _decoded_kind(transformer: Transformer) -> str:
    frame = pd.DataFrame({transformer.name: [0.0]})
    return transformer.inverse_transform(frame, produce_nans=False)[transformer.name].dtype.kind
