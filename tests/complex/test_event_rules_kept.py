"""Rules across events kept by construction: sampling, continuing and saving with rules."""

import numpy as np
import pandas as pd
import pytest

from velora import rules as kinds
from velora.common.event_rules import SeenTransitions, Steps, broken_shares
from velora.complex.episode_forge import EventSynthesizer
from velora.tables import FittedTable, TableRoles, prepare_table, sample_table

STATES = ["new", "ordered", "paid", "stuck", "gone"]
# Every step but paid -> new and new -> ordered.
BARRED = [("paid", "new"), ("new", "ordered")]
TRANSITIONS = [(a, b) for a in STATES for b in STATES if (a, b) not in BARRED]
RULES = [
    kinds.terminal("state", ["gone"]),
    kinds.absorbing("state", ["stuck"]),
    kinds.never_decreases("count"),
    kinds.never_increases("credit"),
    kinds.only_after("state", "paid", "ordered"),
    kinds.seen_transitions("state", TRANSITIONS),
    kinds.within("count", 2, 9),
    kinds.min_gap("2 days"),
    kinds.max_gap("6 days"),
]


def random_walks(entities: int = 60, seed: int = 0) -> pd.DataFrame:
    """Entities of random states, counts and credits that wander both ways, and gaps of 1 to 8
    days: every rule above is broken by many of them."""
    rng = np.random.default_rng(seed)
    rows = []
    for entity in range(entities):
        time = pd.Timestamp("2024-01-01")
        count, credit = rng.integers(0, 5), rng.integers(5, 10)
        for _ in range(4 + entity % 5):
            time += pd.Timedelta(days=int(rng.integers(1, 9)))
            count, credit = count + rng.integers(-2, 3), credit + rng.integers(-2, 3)
            rows.append((f"u{entity:02d}", time, rng.choice(STATES), float(count), float(credit)))
    return pd.DataFrame(rows, columns=["user", "time", "state", "count", "credit"])


def breaking(table: pd.DataFrame) -> dict[str, float]:
    ordered = table.sort_values(["user", "time"], kind="stable")
    seconds = ordered.assign(time=(ordered["time"] - pd.Timestamp(0)) / pd.Timedelta(seconds=1))
    return broken_shares(RULES, Steps.of(seconds, "user", "time"))


@pytest.fixture(scope="module")
def table() -> pd.DataFrame:
    return random_walks()


@pytest.fixture(scope="module")
def model(table, small_model) -> EventSynthesizer:
    return small_model(table, steps=150, event_cols=["state", "count", "credit"])


@pytest.fixture(scope="module")
def shares(model, table) -> dict[str, dict[str, float]]:
    return {
        "real": breaking(table),
        "free": breaking(model.sample(1000, seed=3)),
        "kept": breaking(model.sample(1000, seed=3, rules=RULES)),
    }


@pytest.mark.parametrize("rule", RULES, ids=lambda rule: rule.kind)
def test_sampled_entities_keep_every_rule_the_training_data_breaks(shares, rule):
    assert shares["real"][rule.name] > 0.25
    assert shares["free"][rule.name] > 0.02
    assert shares["kept"][rule.name] == 0.0


def test_an_entitys_rules_are_its_own_whatever_the_chunk(model):
    whole = model.sample(40, seed=5, rules=RULES)
    chunked = model.sample(40, seed=5, rules=RULES, chunk_size=7)
    # Float rounding differs with the batch's size; what the rules decide does not.
    pd.testing.assert_frame_equal(whole[["user", "state"]], chunked[["user", "state"]])
    seconds = lambda frame: (frame["time"] - pd.Timestamp(0)) / pd.Timedelta(seconds=1)  # noqa: E731
    np.testing.assert_allclose(seconds(whole), seconds(chunked), rtol=0, atol=1.0)
    columns = ["count", "credit"]
    pd.testing.assert_frame_equal(whole[columns], chunked[columns], check_exact=False, rtol=1e-3)


def test_one_entity_synthesised_keeps_the_rules_too(model):
    entities = [model.synthesize(8, rules=RULES).assign(user=f"s{i}") for i in range(20)]
    assert set(breaking(pd.concat(entities)).values()) == {0.0}


def test_continuations_keep_the_rules_read_from_the_whole_history(model, table):
    keeper = pd.DataFrame(
        {
            "user": ["a", "a", "b", "b"],
            "time": pd.to_datetime(["2024-01-01", "2024-01-04", "2024-01-01", "2024-01-03"]),
            "state": ["ordered", "paid", "new", "gone"],
            "count": [3.0, 5.0, 2.0, 3.0],
            "credit": [9.0, 7.0, 8.0, 8.0],
        }
    )
    new = model.extend(keeper, draws=30, seed=1, rules=RULES)
    assert set(new["user"]) == {"a"}  # b's history ends in its terminal event
    assert (new["count"].dropna() >= 5.0).all() and (new["credit"].dropna() <= 7.0).all()
    first = new.groupby("draw")["time"].min()
    assert (first - pd.Timestamp("2024-01-04") >= pd.Timedelta(days=2)).all()
    whole = pd.concat([keeper.assign(draw=d) for d in range(30)] + [new])
    whole = whole.assign(user=whole["user"] + "/" + whole["draw"].astype(str))
    assert set(breaking(whole[whole["user"].str.startswith("a")]).values()) == {0.0}


@pytest.mark.parametrize(
    "rule, message",
    [
        (kinds.terminal("state", STATES), "every value of 'state'"),
        (kinds.terminal("mood", ["sad"]), "'mood' is not an event column"),
        (kinds.absorbing("state", ["lost"]), "never held 'lost'"),
        (kinds.never_decreases("state"), "holds categories, not numbers"),
        (kinds.only_after("count", 1.0, 2.0), "holds numbers"),
        (kinds.within("count", 50, 60), "no value of 'count'"),
        (kinds.min_gap(3.0), "as a duration"),
    ],
)
def test_rules_the_model_cannot_keep_are_refused_before_sampling(model, rule, message):
    with pytest.raises(ValueError, match=f"EventSynthesizer.sample: .*{message}"):
        model.sample(5, seed=0, rules=[rule])


def test_rules_refused_together_name_both(model):
    with pytest.raises(ValueError, match="min_gap.*max_gap.*together allow no value"):
        model.sample(5, rules=[kinds.min_gap("5 days"), kinds.max_gap("3 days")])


def test_a_fitted_table_keeps_its_rules_through_its_model_file(model, table, tmp_path):
    roles = TableRoles("user", "time", ["state", "count", "credit"])
    prepared = prepare_table(table, roles).with_rules(RULES)
    fitted = FittedTable(model, roles, prepared.codec, prepared.columns, {}, prepared.rules)
    loaded = FittedTable.load(fitted.save(tmp_path / "model.velora"))
    assert loaded.rules == RULES
    kept = sample_table(loaded, entities=300, seed=2, beyond_time_range=True)
    assert set(breaking(kept).values()) == {0.0}
    free = sample_table(loaded, entities=300, seed=2, beyond_time_range=True, rules=[])
    assert max(breaking(free).values()) > 0


def test_transitions_left_open_are_those_of_the_table_fitted_and_nowhere_else(model, table):
    roles = TableRoles("user", "time", ["state", "count", "credit"])
    (rule,) = prepare_table(table, roles).with_rules([kinds.seen_transitions("state")]).rules
    ordered = table.sort_values(["user", "time"], kind="stable")
    assert rule.allowed == SeenTransitions.of(Steps.of(ordered, "user", "time"), "state").allowed
    with pytest.raises(ValueError, match="lists no transitions"):
        model.sample(5, rules=[kinds.seen_transitions("state")])
