"""Public schemas: a table's categories, ranges and times as its owner states them, from
which private training builds its model instead of summarising the table.

A schema file (.json or .toml) holds `max_events`, the events of the longest entity, and
`columns`, an entry for the time column and for each event, constant and exogenous column:

- categories: `{"categories": ["a", "b"]}`, every value the column may hold;
- numbers: `{"low": 0, "high": 100}`, optionally with `"whole": true` for whole numbers or
  `"decimals": 2` for the precision they are written at; values beyond the range are
  encoded as the range's ends;
- the time column: `{"first": "2020-01-01", "last": "2021-12-31"}`, dates as text (written
  as the table writes them) or numbers.
"""

from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

from velora.tables.documents import read_document
from velora.tables.errors import TableError
from velora.tables.recipe import longest_entity
from velora.tables.roles import TableRoles
from velora.tables.times import date_format_of, is_numeric_column, parse_time

# Entities of a public frame: enough for every length up to the longest twice, and for the
# encoders' quantiles.
LEAST_ENTITIES = 64

# Gaps of a public frame's entities range from this share of the time span up to the span
# shared out among an entity's events, spread evenly on a log scale.
SHORTEST_GAP_SHARE = 1e-6

_KEYS = {
    "categories": {"categories"},
    "numbers": {"low", "high", "whole", "decimals"},
    "time": {"first", "last"},
}


@dataclass
class PublicSchema:
    """What is public of a table: each column's categories or range, the time span, and the
    events of the longest entity.

    Attributes:
        columns: each column's entry, as in a schema file.
        max_events: the events of the longest entity.
    """

    columns: dict[str, dict[str, Any]]
    max_events: int

    @classmethod
    def read(cls, path: str | Path) -> "PublicSchema":
        """The schema of a .json or .toml file; `TableError` names what is wrong."""
        document = read_document(path, "schema file")
        return cls.from_plain(document, f"schema file '{path}'")

    @classmethod
    def from_plain(cls, document: Any, where: str = "schema") -> "PublicSchema":
        """The schema of plain data, as a schema file holds it."""
        if not isinstance(document, dict) or not isinstance(document.get("columns"), dict):
            raise TableError(
                f"{where} must hold 'max_events' and a table 'columns' of entries such as "
                '{"kind": {"categories": ["a", "b"]}, "amount": {"low": 0, "high": 100}}'
            )
        longest = document.get("max_events")
        if isinstance(longest, bool) or not isinstance(longest, int) or longest < 1:
            raise TableError(
                f"{where}: 'max_events' must be the events of the longest entity, a whole "
                f"number of at least 1, not {longest!r}"
            )
        for name, entry in document["columns"].items():
            _check_entry(name, entry, where)
        return cls(dict(document["columns"]), longest)

    def to_plain(self) -> dict[str, Any]:
        return {"max_events": self.max_events, "columns": self.columns}

    @classmethod
    def draft(cls, table: pd.DataFrame, roles: TableRoles) -> "PublicSchema":
        """A schema read from the table itself: its categories, its numbers' least and most
        (whole where every value is), its first and last times, its longest entity.

        Reading the table, the draft is not private: it is for an owner to edit into what
        may be published (wider ranges, every possible category), or for tables whose
        categories and ranges are public anyway.
        """
        columns: dict[str, dict[str, Any]] = {}
        times = table[roles.time_col].dropna()
        if is_numeric_column(times):
            columns[roles.time_col] = {"first": float(times.min()), "last": float(times.max())}
        else:
            parsed = parse_time(times)
            columns[roles.time_col] = {"first": str(parsed.min()), "last": str(parsed.max())}
        for col in dict.fromkeys([*roles.event_cols, *roles.const_cols, *roles.exog_cols]):
            values = table[col].dropna()
            if not is_numeric_column(values):
                columns[col] = {"categories": sorted(values.unique().tolist(), key=str)}
                continue
            low, high = float(values.min()), float(values.max())
            columns[col] = {"low": low, "high": high if high > low else low + 1.0}
            if (values == values.round()).all():
                columns[col]["whole"] = True
        return cls(columns, longest_entity(table, roles))

    def check(self, table: pd.DataFrame, roles: TableRoles) -> None:
        """Raise `TableError` unless the schema describes every role column of the table
        and holds every category the table holds."""
        described = [roles.time_col, *roles.event_cols, *roles.const_cols, *roles.exog_cols]
        missing = [col for col in dict.fromkeys(described) if col not in self.columns]
        if missing:
            raise TableError(
                f"the schema has no entry for the columns {missing}; private training takes "
                "every column's categories or range from it"
            )
        for col in dict.fromkeys(described):
            self._check_column(table[col], time=col == roles.time_col)

    def frame(self, roles: TableRoles) -> pd.DataFrame:
        """A table of made-up entities with the schema's categories, ranges and times and
        entities of every length up to `max_events`: what a private model is built from."""
        rng = np.random.default_rng(0)
        entities = max(LEAST_ENTITIES, 2 * self.max_events)
        lengths = 1 + np.arange(entities) % self.max_events
        rows = int(lengths.sum())
        data: dict[str, Any] = {roles.id_col: np.repeat(np.arange(entities), lengths)}
        data[roles.time_col] = self._times(roles.time_col, lengths, rng)
        for col in dict.fromkeys([*roles.event_cols, *roles.exog_cols]):
            data[col] = self._values(col, rows, rng)
        for col in dict.fromkeys(roles.const_cols):
            data[col] = np.repeat(self._values(col, entities, rng), lengths)
        return pd.DataFrame(data)

    def _check_column(self, column: pd.Series, *, time: bool) -> None:
        entry, name = self.columns[column.name], column.name
        kind = _kind_of(entry)
        if time:
            if kind != "time":
                raise TableError(
                    f"the schema's entry for the time column '{name}' must give 'first' and 'last'"
                )
            if is_numeric_column(column) != _numeric_times(entry):
                wanted = "numbers" if is_numeric_column(column) else "dates"
                raise TableError(
                    f"the schema's 'first' and 'last' of '{name}' must be {wanted}, as the "
                    "table's times are"
                )
            return
        if kind == "numbers" and not is_numeric_column(column):
            raise TableError(
                f"the schema gives '{name}' a range, but the table's '{name}' holds text; "
                "give its 'categories'"
            )
        if kind == "categories":
            unlisted = set(column.dropna().unique()) - set(entry["categories"])
            if unlisted:
                shown = ", ".join(repr(value) for value in sorted(unlisted, key=str)[:5])
                raise TableError(
                    f"the schema's categories of '{name}' miss {len(unlisted)} the table holds "
                    f"({shown}); list every category the column may hold"
                )
        elif kind == "time":
            raise TableError(f"the schema gives '{name}' times, but it is not the time column")

    def _values(self, col: str, count: int, rng: np.random.Generator) -> np.ndarray:
        entry = self.columns[col]
        if "categories" in entry:
            categories = pd.Series(entry["categories"])
            return categories.iloc[rng.permutation(np.arange(count) % len(categories))].to_numpy()
        values = rng.permutation(np.linspace(entry["low"], entry["high"], count))
        if entry.get("whole"):
            return np.round(values).astype(np.int64)
        if "decimals" in entry:
            return np.round(values, entry["decimals"])
        return values

    def _times(self, col: str, lengths: np.ndarray, rng: np.random.Generator) -> pd.Series:
        entry = self.columns[col]
        numeric = _numeric_times(entry)
        first, last = (_time_value(entry[end], numeric) for end in ("first", "last"))
        span = (last - first) if numeric else (last - first).total_seconds()
        offsets = []
        for length in lengths:
            widest = np.log(span / max(1, length - 1))
            gaps = np.exp(rng.uniform(np.log(span * SHORTEST_GAP_SHARE), widest, length - 1))
            steps = np.concatenate([[0.0], np.cumsum(gaps)])
            offsets.append(rng.uniform(0, max(0.0, span - steps[-1])) + steps)
        seconds = np.minimum(np.concatenate(offsets), span)
        if numeric:
            return pd.Series(first + seconds)
        times = pd.Series(first + pd.to_timedelta(seconds, unit="s"))
        written = date_format_of(pd.Series([entry["first"], entry["last"]]))
        return times.dt.strftime(written) if written else times


def _check_entry(name: str, entry: Any, where: str) -> None:
    kind = _kind_of(entry) if isinstance(entry, dict) else None
    if kind is None or set(entry) - _KEYS[kind]:
        raise TableError(
            f"{where}: the entry of '{name}' must be one of {{'categories': [...]}}, "
            "{'low': L, 'high': H} (with 'whole' or 'decimals') or {'first': T, 'last': T}, "
            f"not {entry!r}"
        )
    if kind == "categories":
        categories = entry["categories"]
        if not isinstance(categories, list) or not categories:
            raise TableError(f"{where}: the categories of '{name}' must be a list of values")
    elif kind == "numbers":
        low, high = entry.get("low"), entry.get("high")
        if not all(isinstance(v, int | float) and np.isfinite(v) for v in (low, high)) or (
            low >= high
        ):
            raise TableError(
                f"{where}: '{name}' needs finite 'low' < 'high', not {low!r}, {high!r}"
            )
    else:
        try:
            numeric = _numeric_times(entry)
            first, last = (_time_value(entry[end], numeric) for end in ("first", "last"))
        except (ValueError, TypeError):
            raise TableError(
                f"{where}: 'first' and 'last' of '{name}' must both be dates or both numbers"
            ) from None
        if not first < last:
            raise TableError(f"{where}: 'first' of '{name}' must come before 'last'")


def _kind_of(entry: dict[str, Any]) -> str | None:
    if "categories" in entry:
        return "categories"
    if "low" in entry or "high" in entry:
        return "numbers"
    if "first" in entry or "last" in entry:
        return "time"
    return None


def _numeric_times(entry: dict[str, Any]) -> bool:
    return all(isinstance(entry.get(end), int | float) for end in ("first", "last"))


def _time_value(value: Any, numeric: bool) -> Any:
    if numeric:
        return float(value)
    if not isinstance(value, str):
        raise ValueError(value)
    return parse_time(pd.Series([value])).iloc[0]
