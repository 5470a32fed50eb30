"""Rules across an entity's steps: which entities break them, their plain form, and the rules
a table keeps."""

import numpy as np
import pandas as pd
import pytest

from velora.common import event_rules as er


def steps_of(df: pd.DataFrame) -> er.Steps:
    return er.Steps.of(df, "id", "t")


HAND_MADE = pd.DataFrame(
    {
        "id": ["a", "a", "a", "b", "b", "b", "c"],
        "t": [0.0, 10, 20, 0, 5, 6, 0],
        "status": ["open", "open", "closed", "open", "closed", "open", "closed"],
        "count": [1, 2, 2, 3, 1, np.nan, 5],
    }
)


@pytest.mark.parametrize(
    "rule, breaking",
    [
        (er.terminal("status", "closed"), {"b"}),
        (er.absorbing("status", ["closed"]), {"b"}),
        (er.never_decreases("count"), {"b"}),
        # b falls, then its missing value is skipped over rather than read as a change
        (er.never_increases("count"), {"a"}),
        (er.only_after("status", "closed", "open"), {"c"}),
        (er.seen_transitions("status", [("open", "open"), ("open", "closed")]), {"b"}),
        (er.within("count", 1, 4), {"c"}),
        (er.within("count", high=1), {"a", "b", "c"}),
        (er.min_gap(5), {"b"}),
        (er.max_gap(9), {"a"}),
    ],
    ids=lambda case: case.name if isinstance(case, er.EventRule) else "".join(sorted(case)),
)
def test_each_rule_names_the_entities_that_break_it(rule, breaking):
    broken = rule.broken_by(steps_of(HAND_MADE))
    assert list(broken.index) == ["a", "b", "c"]
    assert set(broken.index[broken]) == breaking
    shares = er.broken_shares([rule], steps_of(HAND_MADE))
    assert shares == {rule.name: pytest.approx(len(breaking) / 3)}
    assert er.rule_from_plain(rule.to_plain()) == rule


def test_gaps_of_date_times_are_time_deltas():
    days = HAND_MADE.assign(t=HAND_MADE["t"] * 86_400)  # seconds, as the evaluation reads dates
    rule = er.min_gap("5 days")
    assert rule.to_plain() == {"rule": "min_gap", "duration": "5 days 00:00:00"}
    assert set(days["id"][rule.broken_by(steps_of(days)).reindex(days["id"]).to_numpy()]) == {"b"}


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: er.terminal("status", []), "needs at least one value"),
        (lambda: er.terminal("", ["x"]), "needs a column name"),
        (lambda: er.only_after("status", "open", "open"), "must name two values"),
        (lambda: er.seen_transitions("status", [("open",)]), r"\[from, to\] pairs"),
        (lambda: er.within("count"), "needs a low or a high bound"),
        (lambda: er.within("count", 3, 1), "low is above high"),
        (lambda: er.min_gap("soon"), "not a duration"),
        (lambda: er.max_gap(-1), "must be 0 or more"),
        (lambda: er.rule_from_plain({"rule": "never"}), "unknown rule 'never'"),
        (lambda: er.rule_from_plain({"rule": "within", "col": "x"}), "unexpected keyword"),
        (lambda: er.broken_shares([er.never_decreases("age")], steps_of(HAND_MADE)),
         "names the column 'age', which the table lacks"),
        (lambda: steps_of(HAND_MADE.iloc[[0, 3, 1]]), "consecutive rows"),
    ],
)  # fmt: skip
def test_bad_rules_and_tables_are_refused_with_what_to_mend(make, message):
    with pytest.raises(ValueError, match=message):
        make()


def journeys(entities: int = 40, seed: int = 0) -> pd.DataFrame:
    """Every entity: 'new', then 'active' a few times, then 'closed', which ends it; a count
    that only grows; events at least a day apart."""
    rng = np.random.default_rng(seed)
    rows = []
    for entity in range(entities):
        middle = int(rng.integers(1, 5))
        statuses = ["new", *["active"] * middle, "closed"]
        counts = np.cumsum(rng.integers(0, 3, len(statuses)))
        times = np.cumsum(rng.integers(1, 10, len(statuses))) * 86_400.0
        rows += [
            {"id": entity, "t": t, "status": s, "count": c}
            for t, s, c in zip(times, statuses, counts, strict=True)
        ]
    return pd.DataFrame(rows)


def test_found_rules_hold_the_planted_ones_and_none_once_the_values_are_shuffled():
    table = journeys()
    found = dict(er.rules_found_in(steps_of(table), ["status"], ["count"]))
    planted = [
        er.terminal("status", "closed"),
        er.only_after("status", "active", "new"),
        er.only_after("status", "closed", "active"),
        er.never_decreases("count"),
        er.min_gap("1 day"),
    ]
    assert all(rule in found for rule in planted), found
    assert found[er.terminal("status", "closed")] == 40
    assert er.never_increases("count") not in found  # broken by every growing count
    shuffled = table.assign(
        **{
            c: np.random.default_rng(1).permutation(table[c].to_numpy())
            for c in ("status", "count")
        }
    )
    found = er.rules_found_in(steps_of(shuffled), ["status"], ["count"])
    assert [rule for rule, _ in found if rule.kind != "min_gap"] == []


def test_rules_too_few_entities_could_break_are_left_out():
    table = journeys(entities=5)
    assert er.rules_found_in(steps_of(table), ["status"], ["count"], min_support=6) == []


def test_gaps_on_a_decimal_grid_keep_a_gap_found_in_them():
    # 0.005 - 0.003 and 0.003 - 0.001 differ in their last binary digit.
    real = pd.DataFrame({"id": [1, 1, 2, 2], "t": [0.003, 0.005, 0.1, 0.2], "n": [1.0] * 4})
    synthetic = real.assign(t=[0.001, 0.003, 0.5, 0.5019])
    found = er.rules_found_in(steps_of(real), [], [], min_support=1, dates=False)
    found = [rule for rule, _ in found]
    assert found == [er.min_gap(0.002)]
    assert found[0].broken_by(steps_of(synthetic)).tolist() == [False, True]


def test_transitions_left_to_the_real_table_are_read_there():
    from velora.evaluation import evaluate

    real = HAND_MADE[HAND_MADE["id"] != "b"]  # open -> open, open -> closed
    report = evaluate(real, HAND_MADE, id_col="id", time_col="t", event_cols=["status"],
                      rules=[er.seen_transitions("status")])  # fmt: skip
    assert report.figures["rule_broken/seen_transitions('status', None)"] == pytest.approx(1 / 3)
    assert report.figures["rule_broken_real/seen_transitions('status', None)"] == 0
    with pytest.raises(ValueError, match="names no transitions"):
        er.seen_transitions("status").broken_by(steps_of(HAND_MADE))
