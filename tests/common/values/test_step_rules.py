"""Draws under constraints: truncated numbers, masked categories, forced flags, and the state
that rules across events keep from step to step."""

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from velora.common.event_rules import absorbing, never_decreases, only_after, seen_transitions
from velora.common.values import CategoricalValue, ContinuousValue, DataFrameValue, MissingValue
from velora.common.values.step_rules import Constraint, StepRules, encoded_rules
from velora.config import MetaTransformerConfig
from velora.transformer.base import SequentialTransformer
from velora.transformer.bounds import ColumnBounds, encoded_bound
from velora.transformer.column import WholeNumberTransformer, scaler
from velora.transformer.data_frame import ColumnTransformer

DRAWS = 200_000


def mixture_output(rows: int) -> tf.Tensor:
    """Two components: N(-1, 0.5) with weight 0.3 and N(1.5, 1) with weight 0.7."""
    means = np.tile([-1.0, 1.5], (rows, 1))
    scales = np.log(np.expm1(np.tile([0.5, 1.0], (rows, 1))))  # softplus inverse
    logits = np.log(np.tile([0.3, 0.7], (rows, 1)))
    return tf.constant(np.concatenate([means, scales, logits], axis=1), tf.float32)


@pytest.mark.parametrize("low, high", [(-np.inf, 0.2), (0.5, np.inf), (-1.2, 2.0), (3.5, 4.0)])
def test_truncated_numbers_keep_their_shape_up_to_the_bound(low, high):
    tf.random.set_seed(0)
    value = ContinuousValue("x", components=2)
    y = mixture_output(DRAWS)
    free = value.decode(y).numpy()
    kept = value.decode(y, tf.fill([DRAWS], np.float32(low)), tf.fill([DRAWS], np.float32(high)))
    kept = kept.numpy()
    assert low <= kept.min() and kept.max() <= high
    inside = free[(free >= low) & (free <= high)]
    # Next to each bound, the last 1% of the range holds the share the free draws that fall
    # inside give it: truncation, where clipping would pile the mass beyond it there.
    width = min(high, inside.max()) - max(low, inside.min())
    for bound in (b for b in (low, high) if np.isfinite(b)):
        sliver = lambda draws: np.mean(np.abs(draws - bound) <= 0.01 * width)  # noqa: B023,E731
        assert sliver(kept) == pytest.approx(sliver(inside), abs=0.01)
    assert np.mean(kept) == pytest.approx(np.mean(inside), abs=0.01)


def test_a_certain_number_is_moved_only_onto_the_bound():
    value = ContinuousValue("x")
    y = value.as_output({"x": tf.constant([0.0, 1.0, 5.0])})
    kept = value.decode(y, tf.constant([-1.0, 2.0, -np.inf]), tf.constant([1.0, 3.0, 4.0]))
    np.testing.assert_allclose(kept.numpy(), [0.0, 2.0, 4.0])


def group_of_states() -> DataFrameValue:
    return DataFrameValue(
        "steps",
        [
            CategoricalValue("state", ["a", "b", "c"], missing_column="state_missing"),
            MissingValue("state_missing"),
            ContinuousValue("count", missing_column="count_missing"),
            MissingValue("count_missing"),
        ],
    )


@pytest.mark.parametrize(
    "allowed, codes, flags",
    [
        ([False, True, False, True], {1, 3}, {0.0}),  # a or c, never missing
        ([True, False, False, False], {1, 2, 3}, {1.0}),  # only missing: the flag says so
        ([True, False, True, False], {2}, {0.0, 1.0}),  # b or missing
    ],
)
def test_categories_are_drawn_among_the_allowed_codes_and_their_flags_follow(allowed, codes, flags):
    group = group_of_states()
    rows = 2000
    y = tf.zeros([rows, group.learned_output_size()])
    constraint = Constraint(allowed=tf.constant([allowed] * rows))
    decoded = group.output_tensors(y, constraints={"state": constraint})
    present = decoded["state_missing"].numpy() < 0.5
    assert set(decoded["state"].numpy()[present].astype(int)) <= codes
    assert set(np.unique(decoded["state_missing"].numpy())) == flags


def test_a_missing_gap_is_barred_where_the_number_must_be_present():
    group = group_of_states()
    y = tf.concat([tf.zeros([500, group.learned_output_size() - 1]), tf.fill([500, 1], 5.0)], 1)
    present = tf.constant([True, False] * 250)
    decoded = group.output_tensors(y, constraints={"count": Constraint(present=present)})
    flags = decoded["count_missing"].numpy()
    assert (flags[::2] == 0).all() and flags[1::2].mean() > 0.9


def run_steps(group: DataFrameValue, encoded: tuple, codes: list[list[int]]) -> list[np.ndarray]:
    """Each step's allowed state codes of the entities after their `codes`, step by step."""
    rules = StepRules(group, encoded)
    state = rules.initial_state(tf.constant(len(codes)))
    allowed = []
    for step in range(len(codes[0])):
        constraint = rules.constraints(state, tf.constant(step)).get("state")
        allowed.append(None if constraint is None else constraint.allowed.numpy())
        drawn = {
            "state": tf.constant([float(c[step]) for c in codes]),
            "state_missing": tf.zeros([len(codes)]),
            "count": tf.constant([float(step)] * len(codes)),
            "count_missing": tf.zeros([len(codes)]),
        }
        state = rules.advance(state, drawn)
    return allowed


class NoBounds:
    """Bounds no rule of these tests asks for."""

    def bound(self, column, value, side):
        raise AssertionError("no bound is asked for")

    def plateaus(self, column, sign):
        grid = np.array([-1.0, 0.0, 1.0], np.float32)
        return grid.tobytes(), np.full(3, np.nan, np.float32).tobytes()


@pytest.mark.parametrize(
    "rule, codes, expected_last",
    [
        (absorbing("state", ["b"]), [[2, 1, 3], [1, 3, 1]], [[0, 0, 1, 0], [1, 1, 1, 1]]),
        (only_after("state", "c", "b"), [[2, 1, 1], [1, 1, 1]], [[1, 1, 1, 1], [1, 1, 1, 0]]),
        (
            seen_transitions("state", [("a", "b"), ("b", "c"), ("c", "a"), ("c", "c")]),
            [[1, 2, 3], [3, 3, 1]],
            [[0, 0, 0, 1], [0, 1, 0, 1]],
        ),
    ],
)
def test_the_state_of_each_rule_follows_the_drawn_steps(rule, codes, expected_last):
    group = group_of_states()
    encoded = encoded_rules([rule], group, NoBounds(), "gap")
    allowed = run_steps(group, encoded, codes)
    np.testing.assert_array_equal(allowed[-1], np.array(expected_last, bool))


def test_a_value_no_step_leads_from_ends_its_entity():
    group = group_of_states()
    encoded = encoded_rules(
        [seen_transitions("state", [("a", "b"), ("b", "c")])], group, NoBounds(), "gap"
    )
    assert ("terminal", "state", (0, 3)) in encoded


def test_a_number_never_falls_below_the_last_one_drawn():
    group = group_of_states()
    rules = StepRules(group, encoded_rules([never_decreases("count")], group, NoBounds(), "gap"))
    state = rules.initial_state(tf.constant(2))
    assert np.isneginf(rules.constraints(state, tf.constant(0))["count"].low.numpy()).all()
    for count, missing in [([1.0, 4.0], [0.0, 0.0]), ([7.0, 2.0], [0.0, 1.0])]:
        decoded = {"count": tf.constant(count), "count_missing": tf.constant(missing)}
        state = rules.advance(state, decoded | {"state": tf.ones(2), "state_missing": tf.zeros(2)})
    # The second entity's 2.0 was missing: its last known number stays 4.0.
    np.testing.assert_array_equal(rules.constraints(state, tf.constant(2))["count"].low, [7.0, 4.0])


def whole_number_column(values) -> ColumnTransformer:
    encoder = SequentialTransformer(
        "n", [WholeNumberTransformer("n"), scaler("n", MetaTransformerConfig())]
    )
    column = ColumnTransformer(encoder)
    column.fit(pd.DataFrame({"n": values}))
    return column


def decoded(column: ColumnTransformer, encoded: np.ndarray) -> np.ndarray:
    frame = pd.DataFrame({"n": encoded.astype(np.float64)})
    return column.inverse_transform(frame, produce_nans=False)["n"].to_numpy(float)


@pytest.mark.parametrize("value", [1.4, 1.5, 2.0, 3.7, 10.0])
@pytest.mark.parametrize("side", ["low", "high"])
def test_an_encoded_bound_is_exact_through_rounding_and_levels(value, side):
    column = whole_number_column(np.random.default_rng(0).integers(0, 12, 500))
    bound = encoded_bound(column, value, side)
    inward = 1.0 if side == "low" else -1.0
    inside = decoded(column, np.float32(bound) + inward * np.linspace(0, 3, 50))
    outside = decoded(column, np.array([np.nextafter(np.float32(bound), -inward * np.inf)]))
    assert (inward * (inside - value) >= 0).all()
    assert inward * (outside[0] - value) < 0


def test_a_bound_beyond_every_value_has_no_encoding():
    column = whole_number_column(np.arange(10))
    assert encoded_bound(column, 50.0, "low") is None
    assert encoded_bound(column, -5.0, "low") == -np.inf


def test_a_draw_on_a_run_of_ties_bounds_the_next_from_the_runs_start():
    # A number that is 0 most of the time: every encoding of the run decodes to 0, and a bound
    # at the encoding drawn would push each next draw up the run until it leaves 0.
    rng = np.random.default_rng(0)
    values = np.r_[rng.normal(-3.0, 1.0, 300), np.zeros(700)]
    column = ColumnTransformer(scaler("n", MetaTransformerConfig(quantile=True)))
    column.fit(pd.DataFrame({"n": values}))
    bounds = ColumnBounds([column])
    group = DataFrameValue("g", [ContinuousValue("n")])
    rules = StepRules(group, encoded_rules([never_decreases("n")], group, bounds, "gap"))
    for drawn in (1.0, 0.2):
        state = rules.advance(rules.initial_state(tf.constant(1)), {"n": tf.constant([drawn])})
        low = float(rules.constraints(state, tf.constant(1))["n"].low.numpy()[0])
        assert decoded(column, np.array([drawn, low])).tolist() == [0.0, 0.0]
        assert low < drawn - 0.5 and decoded(column, np.array([low - 0.01]))[0] < 0
