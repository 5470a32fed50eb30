"""The precision a numeric column is written at: its decimals, or the coarser grid its
values lie on, so that synthetic numbers come back as the real ones are written."""

import math
from dataclasses import dataclass

import numpy as np
import pandas as pd

from velora.tables.times import is_numeric_column

# Most decimals looked for; a column finer than this is written at full precision.
MAX_DECIMALS = 12
# How far, in units of the last decimal, a value may lie off the grid and still be on it:
# float64 rounding of a written decimal, never a digit of its own.
ON_GRID = 1e-3
# Integers beyond this are not exact in float64, so no grid is read from them.
EXACT_INTEGERS = 2**53


@dataclass(frozen=True)
class NumberGrid:
    """Values are whole multiples of `step`, written with `decimals` decimals.

    Attributes:
        decimals: decimals of the finest value (0 for whole numbers).
        step: the largest step every value is a multiple of (0.5, 5, 0.01 ...).
    """

    decimals: int
    step: float

    @classmethod
    def of(cls, sr: pd.Series) -> "NumberGrid | None":
        """The grid of a numeric column's present values; None where they lie on none
        (finer than `MAX_DECIMALS`, too large, or no values at all)."""
        values = _finite(sr)
        found = _decimals_and_unit(values) if values.size else None
        return None if found is None else cls.in_units(*found)

    @classmethod
    def in_units(cls, decimals: int, unit: int) -> "NumberGrid":
        """The grid of whole multiples of `unit` in the last of `decimals` decimals (of 1
        for a column of zeros)."""
        return cls(decimals, (unit or 1) / 10.0**decimals)

    def apply(self, sr: pd.Series) -> pd.Series:
        """The values on the grid (missing ones stay missing), in the column's dtype where
        that holds them."""
        # Adding 0 turns the -0.0 of small negative values into 0.
        on_grid = (np.rint(sr.astype(float) / self.step) * self.step).round(self.decimals) + 0.0
        return on_grid.astype(sr.dtype) if is_numeric_column(sr) else on_grid

    def to_plain(self) -> list:
        return [self.decimals, self.step]

    @classmethod
    def from_plain(cls, state: list) -> "NumberGrid":
        decimals, step = state
        return cls(int(decimals), float(step))


def _finite(sr: pd.Series) -> np.ndarray:
    values = pd.to_numeric(sr, errors="coerce").to_numpy(float)
    return values[np.isfinite(values)]


def _decimals_and_unit(values: np.ndarray) -> tuple[int, int] | None:
    """The fewest decimals that write every value exactly, and the greatest common divisor
    of the values in units of the last of them (0 for zeros only); None past
    `MAX_DECIMALS` or `EXACT_INTEGERS`."""
    for decimals in range(MAX_DECIMALS + 1):
        scaled = values * 10.0**decimals
        if np.abs(scaled).max() >= EXACT_INTEGERS:
            return None
        whole = np.rint(scaled)
        if np.abs(scaled - whole).max() <= ON_GRID:
            return decimals, math.gcd(*whole.astype(np.int64).tolist())
    return None


class GridSurvey:
    """The grid of a numeric column read in parts, as `NumberGrid.of` finds it of the whole:
    the most decimals any part needs, the common divisor of the parts' units in them."""

    def __init__(self) -> None:
        self._decimals_and_unit: tuple[int, int] | None = None
        self._largest = 0.0
        self._on_grid = True

    def add(self, sr: pd.Series) -> None:
        values = _finite(sr)
        if not values.size or not self._on_grid:
            return
        found = _decimals_and_unit(values)
        if found is None:
            self._on_grid = False
            return
        self._largest = max(self._largest, float(np.abs(values).max()))
        if self._decimals_and_unit is None:
            self._decimals_and_unit = found
            return
        (decimals, unit), (more, other) = sorted([self._decimals_and_unit, found])
        self._decimals_and_unit = more, math.gcd(unit * 10 ** (more - decimals), other)

    def grid(self) -> NumberGrid | None:
        """The grid of the parts taken in so far; None where they lie on none."""
        if not self._on_grid or self._decimals_and_unit is None:
            return None
        decimals, unit = self._decimals_and_unit
        # Whole, the largest value is scaled by the most decimals any part needs.
        if self._largest * 10.0**decimals >= EXACT_INTEGERS:
            return None
        return NumberGrid.in_units(decimals, unit)
