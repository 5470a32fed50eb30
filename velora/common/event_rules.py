"""Rules across an entity's steps: what real event tables obey from one event to the next.

Each rule tells, for a table, which entities break it (`EventRule.broken_by`), and is plain
data (`EventRule.to_plain`, `rule_from_plain`), so that a rules file holds rules as they are.
`rules_found_in` lists the rules of every kind that every entity of a table keeps.
"""

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

# Entities a found rule must rest on: a rule that a handful of entities happen to keep says
# nothing about the table.
MIN_SUPPORT = 10
# Relative slack of a gap rule: differences of times are exact to about 1e-15 of them.
GAP_SLACK = 1e-9


@dataclass(frozen=True)
class Steps:
    """An event table as the steps of its entities: each entity's rows together and in time
    order, times as numbers (seconds since the epoch for date-times)."""

    events: pd.DataFrame
    entity: np.ndarray  # each row's entity: 0, 1, ... in the order the entities come
    ids: pd.Index  # each entity's id
    time_col: str

    @classmethod
    def of(cls, events: pd.DataFrame, id_col: str, time_col: str) -> "Steps":
        entity, ids = pd.factorize(events[id_col], use_na_sentinel=False)
        if np.any(np.diff(entity) < 0):
            raise ValueError(
                f"the events of an entity ('{id_col}') must be in consecutive rows; sort the "
                f"table by '{id_col}' and '{time_col}' first"
            )
        events = events.reset_index(drop=True)
        return cls(events, entity, pd.Index(ids, name=id_col), time_col)

    @property
    def has_previous(self) -> np.ndarray:
        return np.r_[False, self.entity[1:] == self.entity[:-1]]

    @property
    def has_next(self) -> np.ndarray:
        return np.r_[self.entity[1:] == self.entity[:-1], False]

    def previous(self, column: str) -> pd.Series:
        return self.events[column].shift(1)

    def per_entity(self, rows: np.ndarray) -> np.ndarray:
        """How many of each entity's rows are true."""
        return np.bincount(self.entity, weights=np.asarray(rows, float), minlength=len(self.ids))


class EventRule:
    """A rule the events of every entity keep from step to step."""

    kind = ""
    fields: tuple[str, ...] = ()

    def broken_by(self, steps: Steps) -> pd.Series:
        """Per entity (indexed by id), whether its events break the rule."""
        return pd.Series(steps.per_entity(self._breaking_rows(steps)) > 0, index=steps.ids)

    def supported_by(self, steps: Steps) -> int:
        """How many entities could have broken the rule: those it says anything about."""
        return int(np.count_nonzero(steps.per_entity(self._applies(steps))))

    def check_columns(self, columns: Sequence[str]) -> None:
        """Raise `ValueError` unless the table has every column the rule reads."""
        column = getattr(self, "column", None)
        if column is not None and column not in columns:
            raise ValueError(f"{self.name} names the column '{column}', which the table lacks")

    def resolved(self, steps: Steps) -> "EventRule":
        """The rule with what it leaves to the real table (`steps`) read from it."""
        return self

    def to_plain(self) -> dict[str, Any]:
        return {"rule": self.kind, **{name: _plain(getattr(self, name)) for name in self.fields}}

    @property
    def name(self) -> str:
        """The rule as it reads in reports: its kind and arguments."""
        arguments = ", ".join(repr(_plain(getattr(self, name))) for name in self.fields)
        return f"{self.kind}({arguments})"

    def __repr__(self) -> str:
        return self.name

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and self.to_plain() == other.to_plain()

    def __hash__(self) -> int:
        return hash(self.name)

    def _breaking_rows(self, steps: Steps) -> np.ndarray:
        raise NotImplementedError

    def _applies(self, steps: Steps) -> np.ndarray:
        raise NotImplementedError


def _plain(value: Any) -> Any:
    if value is None:
        return None
    if isinstance(value, frozenset):
        return sorted((_plain(v) for v in value), key=repr)
    if isinstance(value, tuple):
        return [_plain(v) for v in value]
    if isinstance(value, np.generic):
        return value.item()
    return value


def _column(column: Any, rule: str) -> str:
    if not isinstance(column, str) or not column:
        raise ValueError(f"{rule} needs a column name, got {column!r}")
    return column


def _values(values: Any, rule: str, column: str) -> frozenset:
    if isinstance(values, str) or not isinstance(values, Sequence | set | frozenset):
        values = [values]
    if not values:
        raise ValueError(f"{rule}('{column}', ...) needs at least one value")
    return frozenset(_plain(v) for v in values)


class _ColumnValues(EventRule):
    """A rule on some values of one column."""

    fields = ("column", "values")

    def __init__(self, column: str, values: Any):
        self.column = _column(column, self.kind)
        self.values = _values(values, self.kind, self.column)


class Terminal(_ColumnValues):
    """An entity ends right after an event whose `column` takes one of `values`."""

    kind = "terminal"

    def _hits(self, steps: Steps) -> np.ndarray:
        return steps.events[self.column].isin(list(self.values)).to_numpy()

    def _breaking_rows(self, steps: Steps) -> np.ndarray:
        return self._hits(steps) & steps.has_next

    def _applies(self, steps: Steps) -> np.ndarray:
        return self._hits(steps)


class Absorbing(_ColumnValues):
    """Once `column` takes one of `values`, it keeps that value to the entity's end."""

    kind = "absorbing"

    def _after_hit(self, steps: Steps) -> np.ndarray:
        return steps.has_previous & steps.previous(self.column).isin(list(self.values)).to_numpy()

    def _breaking_rows(self, steps: Steps) -> np.ndarray:
        column = steps.events[self.column]
        return self._after_hit(steps) & (column != steps.previous(self.column)).to_numpy()

    def _applies(self, steps: Steps) -> np.ndarray:
        return self._after_hit(steps)


class Monotone(EventRule):
    """A number that never falls (`never_decreases`) or never rises (`never_increases`)
    from one event of an entity to the next; missing values are skipped over."""

    fields = ("column",)

    def __init__(self, column: str, *, decreases: bool):
        self.kind = "never_increases" if decreases else "never_decreases"
        self.column = _column(column, self.kind)
        self._sign = -1.0 if decreases else 1.0

    def _steps_of(self, steps: Steps) -> tuple[np.ndarray, np.ndarray]:
        values = pd.to_numeric(steps.events[self.column], errors="coerce").to_numpy(float)
        known = ~np.isnan(values)
        # Compare with the last known value of the same entity, over missing ones.
        last = pd.Series(np.where(known, values, np.nan)).groupby(steps.entity).ffill()
        previous = last.groupby(steps.entity).shift(1).to_numpy(float)
        change = (values - previous) * self._sign
        return change, known & ~np.isnan(previous)

    def _breaking_rows(self, steps: Steps) -> np.ndarray:
        change, compared = self._steps_of(steps)
        return compared & (change < 0)

    def _applies(self, steps: Steps) -> np.ndarray:
        change, compared = self._steps_of(steps)
        return compared & (change != 0)


class OnlyAfter(EventRule):
    """`column` takes `value` only once it has taken `after` at an earlier event."""

    kind, fields = "only_after", ("column", "value", "after")

    def __init__(self, column: str, value: Any, after: Any):
        self.column = _column(column, self.kind)
        self.value, self.after = _plain(value), _plain(after)
        if self.value == self.after:
            raise ValueError(f"{self.kind}('{column}', {value!r}, ...) must name two values")

    def _hits(self, steps: Steps) -> np.ndarray:
        return (steps.events[self.column] == self.value).to_numpy()

    def _breaking_rows(self, steps: Steps) -> np.ndarray:
        after = (steps.events[self.column] == self.after).to_numpy()
        seen_before = pd.Series(after).groupby(steps.entity).cumsum().to_numpy() - after
        return self._hits(steps) & (seen_before == 0)

    def _applies(self, steps: Steps) -> np.ndarray:
        return self._hits(steps)


class SeenTransitions(EventRule):
    """`column` moves from one event to the next only as `allowed` pairs (from, to) say; with
    `allowed` None, as the real table's entities move (`resolved` reads them from it)."""

    kind, fields = "seen_transitions", ("column", "allowed")

    def __init__(self, column: str, allowed: Any = None):
        self.column = _column(column, self.kind)
        if allowed is None:
            self.allowed = None
            return
        pairs = [tuple(_plain(v) for v in pair) for pair in allowed]
        if not pairs or any(len(pair) != 2 for pair in pairs):
            raise ValueError(
                f"{self.kind}('{column}', ...) needs a list of [from, to] pairs, got {allowed!r}"
            )
        self.allowed = frozenset(pairs)

    @classmethod
    def of(cls, steps: Steps, column: str) -> "SeenTransitions":
        """The transitions of `column` that the table holds."""
        return cls(column, set(_transitions(steps, column)[steps.has_previous]))

    def resolved(self, steps: Steps) -> "SeenTransitions":
        return self if self.allowed is not None else self.of(steps, self.column)

    def _breaking_rows(self, steps: Steps) -> np.ndarray:
        if self.allowed is None:
            raise ValueError(
                f"{self.name} names no transitions: list them, or let the real table give "
                f"them (SeenTransitions.resolved)"
            )
        pairs = _transitions(steps, self.column)
        return steps.has_previous & ~pairs.isin(list(self.allowed)).to_numpy()

    def _applies(self, steps: Steps) -> np.ndarray:
        return steps.has_previous


def _transitions(steps: Steps, column: str) -> pd.Series:
    values = steps.events[column].astype(object).where(steps.events[column].notna(), None)
    return pd.Series(list(zip(values.shift(1), values, strict=True)), dtype=object)


class Within(EventRule):
    """A number of `column` lies in [low, high]; either bound may be left out (None)."""

    kind, fields = "within", ("column", "low", "high")

    def __init__(self, column: str, low: float | None = None, high: float | None = None):
        self.column = _column(column, self.kind)
        if low is None and high is None:
            raise ValueError(f"{self.kind}('{column}', ...) needs a low or a high bound")
        if low is not None and high is not None and low > high:
            raise ValueError(f"{self.kind}('{column}', {low}, {high}): low is above high")
        self.low, self.high = _plain(low), _plain(high)

    def _breaking_rows(self, steps: Steps) -> np.ndarray:
        values = pd.to_numeric(steps.events[self.column], errors="coerce").to_numpy(float)
        low = -np.inf if self.low is None else self.low
        high = np.inf if self.high is None else self.high
        return (values < low) | (values > high)

    def _applies(self, steps: Steps) -> np.ndarray:
        return steps.events[self.column].notna().to_numpy()


class Gap(EventRule):
    """Consecutive events of an entity at least (`min_gap`) or at most (`max_gap`)
    `duration` apart: a time delta (or text such as "1 day") for date-times, a number for
    numeric times."""

    fields = ("duration",)

    def __init__(self, duration: Any, *, at_most: bool):
        self.kind = "max_gap" if at_most else "min_gap"
        self._at_most = at_most
        if isinstance(duration, str | pd.Timedelta):
            try:
                seconds = pd.Timedelta(duration).total_seconds()
            except ValueError as error:
                raise ValueError(f"{self.kind}({duration!r}): not a duration ({error})") from None
            self.duration = str(pd.Timedelta(duration))
        elif isinstance(duration, int | float | np.number) and not isinstance(duration, bool):
            seconds = self.duration = _plain(duration)
        else:
            raise ValueError(f"{self.kind} needs a duration or a number, got {duration!r}")
        if not seconds >= 0:
            raise ValueError(f"{self.kind}({duration!r}): the gap must be 0 or more")
        self._length = float(seconds)

    def _breaking_rows(self, steps: Steps) -> np.ndarray:
        gaps = steps.events[steps.time_col].diff().to_numpy(float)
        # Times on a decimal grid differ by their step give or take the last binary digit.
        slack = GAP_SLACK * self._length
        beyond = gaps > self._length + slack if self._at_most else gaps < self._length - slack
        return steps.has_previous & beyond

    def _applies(self, steps: Steps) -> np.ndarray:
        return steps.has_previous


def terminal(column: str, values: Any) -> Terminal:
    """An entity ends right after an event with one of these values."""
    return Terminal(column, values)


def absorbing(column: str, values: Any) -> Absorbing:
    """Once the column takes one of these values it keeps it."""
    return Absorbing(column, values)


def never_decreases(column: str) -> Monotone:
    """A number that never falls from one event to the next (a cumulative count, an age)."""
    return Monotone(column, decreases=False)


def never_increases(column: str) -> Monotone:
    """A number that never rises from one event to the next."""
    return Monotone(column, decreases=True)


def only_after(column: str, value: Any, after: Any) -> OnlyAfter:
    """`value` occurs only once `after` has occurred in the entity."""
    return OnlyAfter(column, value, after)


def seen_transitions(column: str, allowed: Any = None) -> SeenTransitions:
    """Only the step-to-step changes `allowed` lists as (from, to) pairs; by default those the
    real (training) table holds."""
    return SeenTransitions(column, allowed)


def within(column: str, low: float | None = None, high: float | None = None) -> Within:
    """A number within user bounds."""
    return Within(column, low, high)


def min_gap(duration: Any) -> Gap:
    """Consecutive events at least `duration` apart."""
    return Gap(duration, at_most=False)


def max_gap(duration: Any) -> Gap:
    """Consecutive events at most `duration` apart."""
    return Gap(duration, at_most=True)


RULE_KINDS: dict[str, Callable[..., EventRule]] = {
    "terminal": terminal,
    "absorbing": absorbing,
    "never_decreases": never_decreases,
    "never_increases": never_increases,
    "only_after": only_after,
    "seen_transitions": seen_transitions,
    "within": within,
    "min_gap": min_gap,
    "max_gap": max_gap,
}


def rule_from_plain(plain: dict[str, Any]) -> EventRule:
    """The rule `EventRule.to_plain` gave (a rules file's entry)."""
    fields = dict(plain)
    kind = fields.pop("rule", None)
    if kind not in RULE_KINDS:
        raise ValueError(
            f"unknown rule {kind!r} in {plain!r}; the kinds are: {', '.join(RULE_KINDS)}"
        )
    try:
        return RULE_KINDS[kind](**fields)
    except TypeError as error:
        raise ValueError(f"rule {plain!r}: {error}") from None


def broken_shares(rules: Sequence[EventRule], steps: Steps) -> dict[str, float]:
    """Per rule (by name), the share of the table's entities that break it."""
    for rule in rules:
        rule.check_columns(list(steps.events.columns))
    if not len(steps.ids):
        return {rule.name: 0.0 for rule in rules}
    return {rule.name: float(rule.broken_by(steps).mean()) for rule in rules}


def rules_found_in(
    steps: Steps,
    categorical: Sequence[str],
    numeric: Sequence[str],
    *,
    min_support: int = MIN_SUPPORT,
    dates: bool = True,
) -> list[tuple[EventRule, int]]:
    """The rules of every kind that every entity of the table keeps, each with the number of
    entities that could have broken it; rules fewer than `min_support` entities could have
    broken are left out. With `dates`, the times are seconds and gaps are given as time
    deltas. Bounds of numbers (`within`) are not proposed: a model keeps the training range
    already."""
    candidates: list[EventRule] = []
    for column in categorical:
        values = _frequent_values(steps, column, min_support)
        candidates += [terminal(column, [v]) for v in values]
        candidates += [absorbing(column, [v]) for v in values]
        candidates += [only_after(column, v, a) for v, a in _firsts_in_order(steps, column, values)]
        seen = SeenTransitions.of(steps, column)
        if len(seen.allowed) < steps.events[column].nunique(dropna=False) ** 2:
            candidates.append(seen)
    for column in numeric:
        candidates += [never_decreases(column), never_increases(column)]
    gaps = steps.events[steps.time_col].diff()[steps.has_previous]
    if len(gaps) and gaps.min() > 0:
        # As the times are written: 0.005 - 0.003 is 0.0020000000000000018.
        smallest = float(f"{gaps.min():.12g}")
        candidates.append(min_gap(pd.Timedelta(seconds=smallest) if dates else smallest))
    found = []
    for rule in candidates:
        support = rule.supported_by(steps)
        if support >= min_support and not rule.broken_by(steps).any():
            found.append((rule, support))
    return found


def _frequent_values(steps: Steps, column: str, min_support: int) -> list[Any]:
    """The values of `column` that at least `min_support` entities hold."""
    holders = steps.events[[column]].assign(entity=steps.entity).drop_duplicates().dropna()
    counts = holders[column].value_counts()
    return [_plain(v) for v in counts.index[counts >= min_support]]


def _firsts_in_order(steps: Steps, column: str, values: list[Any]) -> list[tuple[Any, Any]]:
    """Pairs (value, after) such that every entity holding `value` held `after` first."""
    rows = np.arange(len(steps.events))
    first = {}
    for value in values:
        at = np.where((steps.events[column] == value).to_numpy(), rows, np.inf)
        first[value] = pd.Series(at).groupby(steps.entity).min().to_numpy()
    return [
        (value, after)
        for value in values
        for after in values
        if value != after
        and np.all(
            first[after][np.isfinite(first[value])] < first[value][np.isfinite(first[value])]
        )
    ]
