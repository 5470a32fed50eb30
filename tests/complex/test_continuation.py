"""Continuing real entities (`extend`) and filling the missing cells of their events (`impute`)."""

import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from velora.complex.episode_forge import EventSynthesizer

CYCLE = ["A", "B", "C"]
NEXT = {"A": "B", "B": "C", "C": "A"}


def cycle_table(entities: int = 48, seed: int = 0, exogenous: bool = False) -> pd.DataFrame:
    """Entities whose pages go round A -> B -> C -> A from a random start, a day apart or so."""
    rng = np.random.default_rng(seed)
    rows = []
    for entity in range(entities):
        time = pd.Timestamp("2024-01-01") + pd.Timedelta(hours=int(rng.integers(0, 48)))
        start = int(rng.integers(3))
        for step in range(4 + entity % 5):
            time += pd.Timedelta(hours=int(rng.integers(20, 28)))
            row = {
                "user": f"u{entity:02d}",
                "time": time,
                "page": CYCLE[(start + step) % 3],
                "spend": float(rng.normal(10.0, 2.0)),
                "tier": ["gold", "silver"][entity % 2],
            }
            if exogenous:
                row["temp"] = float(rng.normal())
            rows.append(row)
    return pd.DataFrame(rows)


# The roles of the cycle's models.
CYCLE_ROLES = {"event_cols": ["page", "spend"], "const_cols": ["tier"]}


@pytest.fixture(scope="module")
def table() -> pd.DataFrame:
    return cycle_table()


@pytest.fixture(scope="module")
def model(table, small_model) -> EventSynthesizer:
    return small_model(table, steps=400, **CYCLE_ROLES)


@pytest.fixture(scope="module")
def history(table) -> pd.DataFrame:
    # Three entities cut after their third event, rows shuffled: any order is read in time order.
    cut = table[table["user"].isin(["u01", "u02", "u03"])].groupby("user").head(3)
    return cut.sample(frac=1.0, random_state=1)


def test_a_planted_cycle_is_continued_round_the_cycle(model, table):
    history = table.groupby("user").head(3)
    last = history.groupby("user")["page"].last()
    nexts = model.extend(history, draws=4, horizon=1, seed=5)
    expected = nexts["user"].map(last).map(NEXT)
    assert (nexts["page"] == expected).mean() >= 0.9


def test_continuations_follow_their_entitys_history(model, history):
    new = model.extend(history, draws=5, horizon=3, seed=2)
    by_entity = history.groupby("user")
    assert set(new["user"]) == set(history["user"])
    assert set(new["draw"]) == set(range(5))
    assert (new.groupby(["user", "draw"]).size() <= 3).all()
    assert (new["time"] >= new["user"].map(by_entity["time"].max())).all()
    assert (new["tier"] == new["user"].map(by_entity["tier"].first())).all()
    assert list(new.columns) == [*history.columns, "draw"]
    # Times go forward within every continuation.
    assert new.groupby(["user", "draw"])["time"].apply(lambda t: t.is_monotonic_increasing).all()


def in_seconds(frame: pd.DataFrame) -> pd.DataFrame:
    return frame.assign(time=(frame["time"] - pd.Timestamp("2024-01-01")).dt.total_seconds())


def test_draws_differ_and_the_seed_alone_says_which(model, history):
    first = model.extend(history, draws=6, horizon=3, seed=11)
    again = model.extend(history, draws=6, horizon=3, seed=11, chunk_size=4)
    other = model.extend(history, draws=6, horizon=3, seed=12)
    # Batches of other sizes may round the network's sums differently: times agree to float32
    # precision (in seconds), everything else exactly.
    pd.testing.assert_frame_equal(in_seconds(first), in_seconds(again), rtol=1e-6, atol=1e-2)
    assert not first["spend"].equals(other["spend"])
    assert first.groupby("draw")["spend"].first().nunique() > 1


def test_an_entity_longer_than_the_model_reads_its_last_events(model, table):
    long_one = table[table["user"] == "u07"]  # 7 events
    doubled = pd.concat([long_one, long_one.assign(time=long_one["time"] + pd.Timedelta(days=9))])
    new = model.extend(doubled, draws=3, horizon=1, seed=0)
    assert (new["time"] > doubled["time"].max() - pd.Timedelta(seconds=1)).all()
    assert (new["page"] == NEXT[doubled.sort_values("time")["page"].iloc[-1]]).mean() >= 2 / 3


def test_impute_fills_only_the_missing_cells(model, table):
    df = table.head(30).copy()
    df.loc[[2, 11, 17], "page"] = np.nan
    df.loc[[4, 9], "spend"] = np.nan
    filled = model.impute(df, draws=3, seed=4)
    assert len(filled) == 3 * len(df) and set(filled["draw"]) == {0, 1, 2}
    for _, copy in filled.groupby("draw"):
        copy = copy.drop(columns="draw").reset_index(drop=True)
        assert copy[["page", "spend"]].notna().all().all()
        observed = df.notna()
        for column in df.columns:
            kept = observed[column].to_numpy()
            pd.testing.assert_series_equal(copy[column][kept], df[column][kept])
    # Row 11 is its entity's third event: the cycle says what follows the second.
    assert df.loc[10, "user"] == df.loc[11, "user"]
    cycle_fill = filled.loc[filled.index % len(df) == 11, "page"]
    assert (cycle_fill == NEXT[df.loc[10, "page"]]).mean() >= 2 / 3
    pd.testing.assert_frame_equal(filled, model.impute(df, draws=3, seed=4, chunk_size=2))


def test_redrawing_observed_cells_forecasts_every_event_from_those_before(model, table):
    df = table.head(30)
    forecasts = model.impute(df, draws=4, seed=4, redraw_observed=True)
    other = ["user", "time", "tier"]
    for _, copy in forecasts.groupby("draw"):
        copy = copy.reset_index(drop=True)
        pd.testing.assert_frame_equal(copy[other], df[other].reset_index(drop=True))
        assert not np.allclose(copy["spend"], df["spend"])
    # After an entity's first event the cycle says what comes next, read from the real pages.
    later = (df.groupby("user").cumcount() > 0).to_numpy()
    expected = df["page"].shift().map(NEXT).to_numpy()
    hits = forecasts["page"].to_numpy().reshape(4, -1)[:, later] == expected[later]
    assert hits.mean() >= 0.9


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda h: h.drop(columns="spend"), r"lacks the columns \['spend'\]"),
        (lambda h: h.assign(extra=1), r"columns the model was not trained on: \['extra'\]"),
        (lambda h: h.assign(page="Z"), r"column .page. holds categories the model never .*Z"),
        (lambda h: h.assign(tier="bronze"), r"column 'tier' holds categories .*\['bronze'\]"),
        (lambda h: h.assign(time="not a time"), r"'time' holds values that do not parse"),
        (lambda h: h.assign(time=pd.NaT), r"entity 'u0\d' has events without a time"),
        (lambda h: h.assign(user=None), r"have no id in 'user'"),
        (lambda h: h.iloc[:0], r"holds no events"),
        (lambda h: h.to_dict(), r"must be a DataFrame of events, not dict"),
    ],
    ids=["missing column", "unknown column", "unseen event category", "unseen constant",
         "unparsed time", "missing time", "missing id", "no events", "not a frame"],
)  # fmt: skip
@pytest.mark.parametrize("method", ["extend", "impute"])
def test_a_history_the_model_cannot_read_is_refused_by_name(
    model, history, change, message, method
):
    with pytest.raises(ValueError, match=f"EventSynthesizer.{method}: .*{message}"):
        getattr(model, method)(change(history.copy()))


@pytest.mark.parametrize(
    "options, message",
    [
        ({"draws": 0}, "draws must be a whole number of at least 1, not 0"),
        ({"horizon": 0}, "horizon must be a whole number of at least 1, not 0"),
        ({"df_exogenous": pd.DataFrame()}, "the model has no exogenous columns"),
    ],
)
def test_extend_refuses_options_out_of_range(model, history, options, message):
    with pytest.raises(ValueError, match=message):
        model.extend(history, **options)


def test_string_times_parse_as_the_model_was_trained(model, history):
    as_text = history.assign(time=history["time"].dt.strftime("%Y-%m-%d %H:%M:%S"))
    pd.testing.assert_frame_equal(
        model.extend(as_text, horizon=2, seed=3), model.extend(history, horizon=2, seed=3)
    )


@pytest.fixture(scope="module")
def exogenous_model(small_model) -> EventSynthesizer:
    table = cycle_table(entities=16, exogenous=True)
    return small_model(table, steps=10, exog_cols=["temp"], **CYCLE_ROLES), table


def test_new_events_carry_the_exogenous_values_given_for_them(exogenous_model):
    model, table = exogenous_model
    history = table[table["user"].isin(["u00", "u01"])]
    future = pd.DataFrame({"user": ["u01", "u00", "u01", "u00"], "temp": [1.5, -2.0, 2.5, -3.0]})
    new = model.extend(history, draws=2, seed=0, df_exogenous=future)
    assert (new.groupby(["user", "draw"]).size() <= 2).all()
    firsts = new.groupby(["user", "draw"])["temp"].first()
    assert set(firsts.loc["u00"]) == {-2.0} and set(firsts.loc["u01"]) == {1.5}
    with pytest.raises(ValueError, match=r"gives entity 'u00' 2 rows; .* \(3\)"):
        model.extend(history, horizon=3, df_exogenous=future)
    with pytest.raises(ValueError, match=r"exogenous columns \['temp'\]: give df_exogenous"):
        model.extend(history)


@pytest.mark.slow
def test_a_saved_model_continues_and_imputes_as_the_model_that_was_saved(model, history, tmp_path):
    model.save(tmp_path / "model.velora")
    history.to_pickle(tmp_path / "history.pkl")
    gaps = history.copy()
    gaps.loc[gaps.index[::2], "spend"] = np.nan
    gaps.to_pickle(tmp_path / "gaps.pkl")
    script = f"""
import pandas as pd
from velora import EventSynthesizer
model = EventSynthesizer.load({str(tmp_path / "model.velora")!r})
model.extend(pd.read_pickle({str(tmp_path / "history.pkl")!r}), draws=3, horizon=4, seed=9
    ).to_pickle({str(tmp_path / "extended.pkl")!r})
model.impute(pd.read_pickle({str(tmp_path / "gaps.pkl")!r}), draws=2, seed=9
    ).to_pickle({str(tmp_path / "imputed.pkl")!r})
"""
    subprocess.run([sys.executable, "-c", script], check=True, capture_output=True)
    pd.testing.assert_frame_equal(
        pd.read_pickle(tmp_path / "extended.pkl"),
        model.extend(history, draws=3, horizon=4, seed=9),
    )
    pd.testing.assert_frame_equal(
        pd.read_pickle(tmp_path / "imputed.pkl"), model.impute(gaps, draws=2, seed=9)
    )
