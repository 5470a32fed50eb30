"""Rules across an entity's events as the generation loop keeps them: each step's categories
drawn from the allowed ones only, each number from its distribution truncated to the allowed
interval, and entities cut after a terminal event. Nothing is drawn twice or thrown away.

`encoded_rules` turns `velora.common.event_rules` rules into their form in a value group's
encodings: nested tuples of plain values, which a compiled function keeps in its trace.
`StepRules` keeps them in a loop: a state per rule, the constraints of each step's draws
(`Constraint`), and the state after the step.
"""

import weakref
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from numbers import Real
from typing import Any, Protocol

import numpy as np
import tensorflow as tf

from velora.common.event_rules import (
    Absorbing,
    EventRule,
    Gap,
    Monotone,
    OnlyAfter,
    SeenTransitions,
    Terminal,
    Within,
)
from velora.common.values.base import Value
from velora.common.values.categorical import CategoricalValue
from velora.common.values.continuous import ContinuousValue


class Bounds(Protocol):
    """Bounds of the group's columns in their encodings (`velora.transformer.bounds`)."""

    def bound(self, column: str, value: Any, side: str) -> float | None:
        """The encoding beyond which draws decode on the allowed ("low" or "high") side of
        `value`; None where no value is allowed."""

    def plateaus(self, column: str, sign: int) -> tuple[bytes, bytes]:
        """A grid of encodings and the bound of order (`sign`) each grid cell sets."""


@dataclass(frozen=True)
class Constraint:
    """What one step's draw of a column may be, per entity of the batch.

    `allowed` ([batch, codes] bool) says which category codes may be drawn; its code 0
    stands for a missing value. `low` and `high` ([batch] float32) bound a number in its
    encoding; -inf and inf leave it unbounded. Where `present` ([batch] bool) holds, the
    number may not be missing.
    """

    allowed: tf.Tensor | None = None
    low: tf.Tensor | None = None
    high: tf.Tensor | None = None
    present: tf.Tensor | None = None

    def __and__(self, other: "Constraint") -> "Constraint":
        return Constraint(
            _both(self.allowed, other.allowed, tf.logical_and),
            _both(self.low, other.low, tf.maximum),
            _both(self.high, other.high, tf.minimum),
            _both(self.present, other.present, tf.logical_or),
        )


def _both(a: tf.Tensor | None, b: tf.Tensor | None, combine: Callable) -> tf.Tensor | None:
    return b if a is None else a if b is None else combine(a, b)


# --- the rules in the encodings -------------------------------------------------------------


class _Encoding:
    """Reads the rules' columns and values in a value group's encodings."""

    def __init__(self, group: Mapping[str, Value], bounds: Bounds, gap_column: str):
        self.group, self.column_bounds, self.gap_column = group, bounds, gap_column
        self.event_columns = [
            name
            for name, value in group.items()
            if isinstance(value, CategoricalValue | ContinuousValue)
        ]

    def value(self, rule: EventRule, column: str) -> Value:
        if column not in self.event_columns or column == self.gap_column:
            raise ValueError(
                f"{rule.name}: '{column}' is not an event column of the model; its event "
                f"columns are {[c for c in self.event_columns if c != self.gap_column]}"
            )
        return self.group[column]

    def categories(self, rule: EventRule, column: str) -> CategoricalValue:
        value = self.value(rule, column)
        if not isinstance(value, CategoricalValue):
            raise ValueError(
                f"{rule.name}: the column '{column}' holds numbers; this rule needs a column "
                f"of categories"
            )
        return value

    def code(self, rule: EventRule, column: str, category: Any) -> int:
        value = self.categories(rule, column)
        if category is None:
            return 0
        try:
            return value.code_of(category)
        except KeyError:
            raise ValueError(
                f"{rule.name}: the column '{column}' never held {category!r} in training; its "
                f"values are {value.categories}"
            ) from None

    def codes(self, rule: EventRule, column: str, categories: Iterable[Any]) -> tuple[int, ...]:
        return tuple(sorted(self.code(rule, column, category) for category in categories))

    def category_numbers(self, rule: EventRule, column: str) -> tuple[float, ...] | None:
        """The categories of a column the model holds as categories, if they are numbers."""
        value = self.value(rule, column)
        if not isinstance(value, CategoricalValue):
            return None
        if not all(isinstance(c, Real) and not isinstance(c, bool) for c in value.categories):
            raise ValueError(f"{rule.name}: the column '{column}' holds categories, not numbers")
        return (np.nan, *(float(c) for c in value.categories))

    def bounds(self, rule: EventRule, column: str, low: Any, high: Any) -> tuple[float, float]:
        try:
            encoded = (
                -np.inf if low is None else self.column_bounds.bound(column, low, "low"),
                np.inf if high is None else self.column_bounds.bound(column, high, "high"),
            )
        except ValueError as error:
            raise ValueError(f"{rule.name}: {error}") from None
        if encoded[0] is None or encoded[1] is None or encoded[0] > encoded[1]:
            raise ValueError(
                f"{rule.name}: no value of '{column}' the model can draw lies within the bounds"
            )
        return float(encoded[0]), float(encoded[1])


def _terminal(rule: Terminal, encoding: _Encoding) -> tuple:
    codes = encoding.codes(rule, rule.column, rule.values)
    every = set(range(1, encoding.categories(rule, rule.column).num_categories_with_nan))
    if every <= set(codes):
        raise ValueError(
            f"{rule.name} names every value of '{rule.column}': every entity would end at its "
            f"first event; leave some value out"
        )
    return ("terminal", rule.column, codes)


def _absorbing(rule: Absorbing, encoding: _Encoding) -> tuple:
    return ("absorbing", rule.column, encoding.codes(rule, rule.column, rule.values))


def _monotone(rule: Monotone, encoding: _Encoding) -> tuple:
    sign = 1 if rule.kind == "never_decreases" else -1
    numbers = encoding.category_numbers(rule, rule.column)
    if numbers is None:
        plateaus = encoding.column_bounds.plateaus(rule.column, sign)
        return ("order", rule.column, sign, None, *plateaus)
    # As bytes: a NaN in the trace would never equal itself, and retrace every call.
    return ("order", rule.column, sign, np.array(numbers, np.float32).tobytes())


def _only_after(rule: OnlyAfter, encoding: _Encoding) -> tuple:
    code = encoding.code(rule, rule.column, rule.value)
    return ("only_after", rule.column, code, encoding.code(rule, rule.column, rule.after))


def _seen_transitions(rule: SeenTransitions, encoding: _Encoding) -> tuple:
    width = encoding.categories(rule, rule.column).num_categories_with_nan
    if rule.allowed is None:
        raise ValueError(
            f"{rule.name} lists no transitions and the model keeps none of its training "
            f"table: list them, or give the rule when fitting a table, which reads them there"
        )
    allowed = np.zeros((width, width), bool)
    for before, after in rule.allowed:
        allowed[
            encoding.code(rule, rule.column, before), encoding.code(rule, rule.column, after)
        ] = True
    # A value no step leads on from (a missing one included) ends its entity, as a terminal
    # value does; what would follow it is never drawn.
    last = tuple(int(code) for code in np.flatnonzero(~allowed.any(axis=1)))
    # The first value is free, but a missing one only if some step leads on from it.
    first = np.ones(width, bool)
    first[0] = allowed[0].any()
    allowed[list(last)] = True
    # As bytes, one value of the trace rather than one per pair: tracing keys every value.
    transitions = ("transitions", rule.column, allowed.tobytes(), first.tobytes())
    return (transitions, ("terminal", rule.column, last)) if last else (transitions,)


def _within(rule: Within, encoding: _Encoding) -> tuple:
    numbers = encoding.category_numbers(rule, rule.column)
    if numbers is not None:
        low = -np.inf if rule.low is None else rule.low
        high = np.inf if rule.high is None else rule.high
        codes = tuple(c for c, v in enumerate(numbers) if c == 0 or low <= v <= high)
        if len(codes) == 1:
            raise ValueError(
                f"{rule.name}: no value of '{rule.column}' the model can draw lies within the "
                f"bounds"
            )
        return ("codes", rule.column, codes, 0)
    bounds = encoding.bounds(rule, rule.column, rule.low, rule.high)
    return ("bounds", rule.column, *bounds, 0, False)


def _gap(rule: Gap, encoding: _Encoding) -> tuple:
    low, high = (None, rule.duration) if rule.kind == "max_gap" else (rule.duration, None)
    bounds = encoding.bounds(rule, encoding.gap_column, low, high)
    # The first event's gap is from the entity's start, not from an event; a missing gap
    # later would put two events at one time.
    return ("bounds", encoding.gap_column, *bounds, 1, True)


_ENCODERS: dict[type, Callable[[Any, _Encoding], tuple]] = {
    Terminal: _terminal,
    Absorbing: _absorbing,
    Monotone: _monotone,
    OnlyAfter: _only_after,
    SeenTransitions: _seen_transitions,
    Within: _within,
    Gap: _gap,
}


def encoded_rules(
    rules: Iterable[EventRule] | None,
    group: Mapping[str, Value],
    bounds: Bounds,
    gap_column: str,
) -> tuple | None:
    """The rules in the encodings of `group` (None for none), checked against it.

    `bounds` gives the encodings of bounds (`velora.transformer.bounds.ColumnBounds`);
    `gap_column` is the column of the time between events. A rule that names a column or a
    value the model does not have, or that no draw can meet, raises `ValueError` naming it.
    """
    rules = list(rules or ())
    for rule in rules:
        if not isinstance(rule, EventRule):
            raise ValueError(f"{rule!r} is not a rule across events (velora.rules)")
    if not rules:
        return None
    # Bounds cost a search each: a group's rules are encoded once for every call that keeps
    # them.
    known = _ENCODED.setdefault(group, {})
    key = (gap_column, *(repr(rule.to_plain()) for rule in rules))
    if key not in known:
        known[key] = _encoded(rules, group, bounds, gap_column)
    return known[key]


# The encoded rules of each value group, by the rules' plain form.
_ENCODED: "weakref.WeakKeyDictionary[Mapping, dict]" = weakref.WeakKeyDictionary()


def _encoded(
    rules: list[EventRule], group: Mapping[str, Value], bounds: Bounds, gap_column: str
) -> tuple:
    encoding = _Encoding(group, bounds, gap_column)
    made = [(rule, _entries(rule, encoding)) for rule in rules]
    gaps = [(rule, entries[0]) for rule, entries in made if isinstance(rule, Gap)]
    _check_gaps([rule for rule, _ in gaps], [entry for _, entry in gaps])
    return tuple(entry for _, entries in made for entry in entries)


def _entries(rule: EventRule, encoding: _Encoding) -> tuple[tuple, ...]:
    """A rule's entries: most rules make one, some two."""
    made = _ENCODERS[type(rule)](rule, encoding)
    return made if isinstance(made[0], tuple) else (made,)


def _check_gaps(rules: Sequence[Gap], encoded: Sequence[tuple]) -> None:
    for rule, (_, _, low, *_) in zip(rules, encoded, strict=True):
        for other, (_, _, _, high, *_) in zip(rules, encoded, strict=True):
            if low > high:
                raise ValueError(f"{rule.name} and {other.name} together allow no value")


# --- the rules in the loop --------------------------------------------------------------------


class _Step:
    """One step's drawn values, as the rules read them."""

    def __init__(self, group: Mapping[str, Value], decoded: Mapping[str, tf.Tensor]):
        self.group, self.decoded = group, decoded

    def missing(self, column: str) -> tf.Tensor:
        flag = self.group[column].missing_column
        if flag is None or flag not in self.decoded:
            return tf.zeros_like(self.decoded[column], tf.bool)
        return self.decoded[flag] > 0.5

    def code(self, column: str) -> tf.Tensor:
        """Category codes, 0 where missing, int32."""
        code = tf.cast(tf.round(self.decoded[column]), tf.int32)
        return tf.where(self.missing(column), 0, code)

    def number(self, column: str, category_numbers: bytes | None) -> tf.Tensor:
        """The encoded number (or a category's number), NaN where missing."""
        if category_numbers is None:
            value = self.decoded[column]
        else:
            numbers = np.frombuffer(category_numbers, np.float32)
            value = tf.gather(tf.constant(numbers), self.code(column))
        return tf.where(self.missing(column), np.float32(np.nan), value)


def _every_code(batch: tf.Tensor, width: int) -> tf.Tensor:
    return tf.ones(tf.stack([batch, width]), tf.bool)


def _codes_mask(codes: Sequence[int], width: int) -> tf.Tensor:
    return tf.reduce_any(
        tf.one_hot(list(codes), width, on_value=True, off_value=False, dtype=tf.bool), axis=0
    )


class StepRules:
    """The encoded rules (`encoded_rules`) of a value group, kept step by step.

    A loop holds `initial_state(batch)`, draws each step under `constraints(state, step)`
    (column to `Constraint`) and then moves on with `advance(state, decoded)`. Terminal
    rules constrain no draw: `terminal_lengths` cuts entities after their terminal event.
    """

    def __init__(self, group: Mapping[str, Value], encoded: tuple | None):
        self.group = group
        self.rules = [rule for rule in encoded or () if rule[0] != "terminal"]

    def width(self, column: str) -> int:
        return self.group[column].num_categories_with_nan

    def initial_state(self, batch: tf.Tensor) -> tuple[tf.Tensor, ...]:
        states = []
        for kind, *_ in self.rules:
            if kind in ("absorbing", "transitions"):
                # The absorbed code, the previous code: -1 for none yet.
                states.append(tf.fill([batch], -1))
            elif kind == "order":
                states.append(tf.fill([batch], np.float32(np.nan)))  # no number yet
            else:
                # Whether `after` was seen; bounds and codes keep no state and ignore it.
                states.append(tf.zeros([batch], tf.bool))
        return tuple(states)

    def constraints(
        self, state: Sequence[tf.Tensor], step: tf.Tensor, given: tf.Tensor | None = None
    ) -> dict[str, Constraint]:
        """Each constrained column's `Constraint` at `step`; rows where `given` ([batch]
        bool) holds decode a real event, which no rule changes."""
        constraints: dict[str, Constraint] = {}
        for rule, held in zip(self.rules, state, strict=True):
            column, constraint = rule[1], self._constraint(rule, held, step)
            if given is not None:
                constraint = _lifted(constraint, given)
            constraints[column] = (
                constraints[column] & constraint if column in constraints else constraint
            )
        return constraints

    def _constraint(self, rule: tuple, held: tf.Tensor, step: tf.Tensor) -> Constraint:
        kind, column, *args = rule
        batch = tf.shape(held)[0]
        if kind == "absorbing":
            width = self.width(column)
            absorbed = tf.one_hot(held, width, on_value=True, off_value=False, dtype=tf.bool)
            return Constraint(
                allowed=tf.where((held >= 0)[:, None], absorbed, _every_code(batch, width))
            )
        if kind == "transitions":
            width = self.width(column)
            table = np.frombuffer(args[0], bool).reshape(width, width)
            first = np.frombuffer(args[1], bool)
            return Constraint(
                allowed=tf.where(
                    (held >= 0)[:, None],
                    tf.gather(tf.constant(table), tf.maximum(held, 0)),
                    tf.broadcast_to(tf.constant(first), tf.stack([batch, len(first)])),
                )
            )
        if kind == "only_after":
            width, code = self.width(column), args[0]
            barred = _codes_mask([code], width)[None, :] & ~held[:, None]
            return Constraint(allowed=~barred)
        if kind == "order":
            sign, numbers, *plateaus = args
            if numbers is None:
                bound = tf.where(
                    tf.math.is_nan(held), np.float32(-sign * np.inf), _plateau_end(held, *plateaus)
                )
                return Constraint(low=bound) if sign > 0 else Constraint(high=bound)
            values = tf.constant(np.frombuffer(numbers, np.float32))[None, :]
            ordered = sign * (values - held[:, None]) >= 0
            return Constraint(
                allowed=tf.math.is_nan(held)[:, None] | ordered | tf.math.is_nan(values)
            )
        active = step >= args[2 if kind == "bounds" else 1]
        if kind == "codes":
            mask = _codes_mask(args[0], self.width(column))[None, :]
            return Constraint(
                allowed=tf.broadcast_to(mask | ~active, tf.stack([batch, self.width(column)]))
            )
        low, high, _, present = args
        return Constraint(
            low=tf.fill([batch], tf.where(active, np.float32(low), np.float32(-np.inf))),
            high=tf.fill([batch], tf.where(active, np.float32(high), np.float32(np.inf))),
            present=tf.fill([batch], active & present),
        )

    def advance(self, state: Sequence[tf.Tensor], decoded: Mapping[str, tf.Tensor]) -> tuple:
        step = _Step(self.group, decoded)
        return tuple(
            self._advance(rule, held, step) for rule, held in zip(self.rules, state, strict=True)
        )

    def _advance(self, rule: tuple, held: tf.Tensor, step: _Step) -> tf.Tensor:
        kind, column, *args = rule
        if kind == "absorbing":
            code = step.code(column)
            hit = tf.reduce_any(code[:, None] == tf.constant(args[0], tf.int32)[None, :], axis=1)
            return tf.where(held >= 0, held, tf.where(hit, code, -1))
        if kind == "transitions":
            return step.code(column)
        if kind == "only_after":
            return held | (step.code(column) == args[1])
        if kind == "order":
            value = step.number(column, args[1])
            return tf.where(tf.math.is_nan(value), held, value)
        return held


def _lifted(constraint: Constraint, rows: tf.Tensor) -> Constraint:
    """The constraint with `rows` ([batch] bool) left free."""

    def free(bound: tf.Tensor | None, open_value: Any) -> tf.Tensor | None:
        if bound is None:
            return None
        where = rows[:, None] if bound.shape.rank == 2 else rows
        return tf.where(where, tf.cast(open_value, bound.dtype), bound)

    return Constraint(
        free(constraint.allowed, True),
        free(constraint.low, -np.inf),
        free(constraint.high, np.inf),
        free(constraint.present, False),
    )


def _plateau_end(held: tf.Tensor, grid: bytes, ends: bytes) -> tf.Tensor:
    """The bound a drawn encoding sets: the end of its plateau (`Bounds.plateaus`) where it
    lies on one, else itself."""
    grid, ends = np.frombuffer(grid, np.float32), np.frombuffer(ends, np.float32)
    points, step = grid.size, (float(grid[-1]) - float(grid[0])) / (grid.size - 1)
    # The grid is even: its cell by arithmetic, then set right where rounding missed by one.
    cell = tf.cast(tf.floor((held - grid[0]) / step), tf.int32)
    cell = tf.clip_by_value(cell, 0, points - 2)
    grid_tensor = tf.constant(grid)
    cell -= tf.cast(held < tf.gather(grid_tensor, cell), tf.int32)
    cell += tf.cast(held >= tf.gather(grid_tensor, tf.minimum(cell + 1, points - 1)), tf.int32)
    inside = (held >= grid[0]) & (held < grid[-1])
    end = tf.gather(tf.constant(ends), tf.clip_by_value(cell, 0, points - 1))
    return tf.where(inside & ~tf.math.is_nan(end), end, held)


def terminal_lengths(
    encoded: tuple | None,
    group: Mapping[str, Value],
    decoded: Mapping[str, Any],
    count: int,
    n: int,
) -> np.ndarray:
    """Per entity, the steps up to and including its first terminal event (n where none).

    `decoded` holds the group's columns (tensors or arrays) of `count` entities of `n` steps,
    entity by entity.
    """
    lengths = np.full(count, n, np.int64)
    step = _Step(group, decoded)
    for kind, column, *args in encoded or ():
        if kind != "terminal":
            continue
        codes = step.code(column).numpy().reshape(count, n)
        hits = np.isin(codes, args[0])
        first = np.where(hits.any(axis=1), hits.argmax(axis=1) + 1, n)
        lengths = np.minimum(lengths, first)
    return lengths
