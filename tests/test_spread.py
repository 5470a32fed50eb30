"""The spread of continued numbers, set on the model's forecasts of the history itself."""

import numpy as np
import pandas as pd
import pytest

from velora.tables.spread import (
    FEWEST_FORECASTS,
    Spread,
    central_coverage,
    spread_factor,
    spread_factors,
    widened,
)


@pytest.mark.parametrize(
    "draws, truth, coverage",
    [
        (np.arange(100.0), 50.0, 1.0),
        (np.arange(100.0), 95.5, 0.0),
        (np.arange(100.0), -3.0, 0.0),
        # Every draw the real value (a regular schedule's gap): the PIT is uniform over the
        # tie, of which the central 80% is 80%.
        (np.full(50, 7.0), 7.0, 0.8),
        (np.full(50, 7.0), 8.0, 0.0),
        # Half the draws tie with it, at the top: the tie spans PIT 0.5 to 1, 0.5 to 0.9 inside.
        (np.r_[np.zeros(50), np.ones(50)], 1.0, 0.8),
    ],
    ids=["inside", "above", "below", "all tied", "tied elsewhere", "half tied"],
)
def test_central_coverage_counts_ties_by_their_share(draws, truth, coverage):
    assert central_coverage(draws[None, :], np.array([truth]))[0] == pytest.approx(coverage)


@pytest.mark.parametrize("spread, expected", [(0.1, 10.0), (1.0, 1.0), (4.0, 0.25)])
def test_the_factor_gives_the_forecasts_the_spread_of_the_real_values(spread, expected):
    rng = np.random.default_rng(0)
    centres = rng.normal(size=(4000, 1))
    forecasts = centres + spread * rng.normal(size=(4000, 40))
    truth = centres[:, 0] + rng.normal(size=4000)
    factor = spread_factor(forecasts, truth)
    # Within a quarter octave, the step of the factors tried.
    assert abs(np.log2(factor / expected)) <= 0.25 + 1e-9


def test_too_few_forecasts_leave_the_spread_alone():
    rng = np.random.default_rng(1)
    forecasts = 0.01 * rng.normal(size=(FEWEST_FORECASTS - 1, 20))
    assert spread_factor(forecasts, rng.normal(size=FEWEST_FORECASTS - 1)) == 1.0


class Forecaster:
    """Forecasts of every event off the real value by one standard normal error, drawn a
    tenth as wide: forecasts ten times too sure."""

    id_idx, time_idx = "id", "t"

    def __init__(self) -> None:
        self.rng = np.random.default_rng(2)

    def impute(self, events, *, draws, seed, redraw_observed):
        assert redraw_observed
        centre = events["x"].to_numpy() + self.rng.normal(size=len(events))
        return pd.concat(
            [
                events.assign(x=centre + 0.1 * self.rng.normal(size=len(events)))
                for _ in range(draws)
            ],
            ignore_index=True,
        )


@pytest.mark.parametrize(
    "entities, factor, places", [(300, 10.0, 3), (5, 1.0, 2)], ids=["many", "too few"]
)
def test_factors_are_measured_on_each_events_own_forecasts(entities, factor, places):
    rng = np.random.default_rng(3)
    # Three events each, rows shuffled; values far apart, so that forecasts read against
    # another row's value would call for the widest factor.
    events = pd.DataFrame(
        {
            "id": np.repeat(np.arange(entities), 3),
            "t": np.tile([1.0, 2.0, 3.0], entities),
            "x": rng.uniform(0, 1000, size=3 * entities),
        }
    ).sample(frac=1.0, random_state=4)
    spread = spread_factors(Forecaster(), events, ["x"], seed=0)["x"]
    # Places 1 and 2 each have a factor where each has enough events, else one for both;
    # place 0 takes place 1's.
    assert len(spread.factors) == places
    assert np.all(np.abs(np.log2(spread.factors / factor)) <= 0.25 + 1e-9)
    # Too few forecasts leave later places alone too.
    assert (spread.last_width > 0) == (factor > 1)


def test_widening_moves_draws_about_each_steps_median_by_the_factor_of_its_place():
    # Two entities, three draws each of two new events; "a" read 1 event, "b" 3.
    new = pd.DataFrame(
        {
            "id": ["a"] * 6 + ["b"] * 6,
            "draw": [0, 0, 1, 1, 2, 2] * 2,
            "x": [1.0, 10.0, 2.0, 20.0, 3.0, 30.0] * 2,
            "n": [1, 5, 2, 5, 3, 9] * 2,
            "level": [1.0, 3.0, 3.0, 3.0, 5.0, 3.0] * 2,
        }
    )
    factors = {
        "x": Spread(np.r_[1.0, 2.0, 3.0], last_width=0.0),
        "n": Spread(np.r_[1.0, 1.0, 1.5], last_width=0.0),
        "level": Spread(np.r_[0.25], last_width=0.0),
    }
    read = pd.Series({"a": 1, "b": 3})
    out = widened(new, factors, read, id_col="id", draw_col="draw", levels=["level"])
    # "a": its first new event is at place 1 (factor 2: 1, 2, 3 about 2 become 0, 2, 4), its
    # second at place 2 (factor 3); "b" is at places 3 and 4, past the last factor, which
    # holds. Nothing leaves the range drawn (1 to 30).
    np.testing.assert_allclose(out["x"], [1, 1, 2, 20, 4, 30, 1, 1, 2, 20, 5, 30])
    # Whole numbers stay whole, in their dtype.
    assert out["n"].dtype == new["n"].dtype
    assert out["n"].tolist() == [1, 5, 2, 5, 3, 9, 1, 5, 2, 5, 4, 9]
    # A number held as categories stays on them: 1, 3, 5 narrowed to 2.5, 3, 3.5 become 3s.
    assert out["level"].tolist() == [3.0] * 12
    pd.testing.assert_frame_equal(out[["id", "draw"]], new[["id", "draw"]])


def test_past_the_places_the_history_shows_narrower_draws_catch_up_half_way():
    spread = Spread(np.r_[1.0, 2.0], last_width=4.0)
    factors = spread.at(np.array([0, 1, 5, 5, 5]), np.array([1.0, 1.0, 1.0, 4.0, 0.0]))
    # Place 0 as measured; from place 1 (the last factor's) on, draws a quarter as wide as
    # the history's get sqrt(4) more, as wide or without a width none.
    np.testing.assert_allclose(factors, [1.0, 4.0, 4.0, 2.0, 2.0])
