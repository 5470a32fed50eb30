"""The privacy budget of private training and the batches its accounting assumes."""

import dp_accounting
import numpy as np
import pytest

from velora.common import private_training as budget
from velora.config import PrivateTraining


@pytest.mark.parametrize(
    ("sample_rate", "noise", "steps", "delta"),
    [(0.01, 1.1, 1000, 1e-5), (0.147, 0.9, 2500, 2e-4), (0.5, 4.0, 10, 1e-3)],
)
def test_spent_budget_is_the_accountants(sample_rate, noise, steps, delta):
    accountant = dp_accounting.rdp.RdpAccountant()
    step = dp_accounting.PoissonSampledDpEvent(sample_rate, dp_accounting.GaussianDpEvent(noise))
    accountant.compose(step, count=steps)
    expected = accountant.get_epsilon(delta)
    assert budget.spent_epsilon(noise, sample_rate, steps, delta) == pytest.approx(expected)


@pytest.mark.parametrize("epsilon", [1.0, 3.0, 10.0])
def test_calibrated_noise_spends_the_budget_and_no_less_noise_would(epsilon):
    noise = budget.calibrated_noise_multiplier(epsilon, 1e-5, 0.05, 500)
    assert budget.spent_epsilon(noise, 0.05, 500, 1e-5) <= epsilon
    assert budget.spent_epsilon(0.97 * noise, 0.05, 500, 1e-5) > epsilon


def test_plan_fills_in_the_budget_and_settling_recounts_it():
    plan = budget.planned(PrivateTraining(epsilon=2.0), entities=1000, batch_size=50, steps=300)
    assert plan.sample_rate == 0.05 and plan.steps == 300
    assert plan.delta == 1e-4 < 1 / 1000
    fewer = budget.settled(plan, 100)
    assert fewer.steps == 100 and fewer.epsilon_spent < budget.settled(plan, 300).epsilon_spent
    assert budget.settled(plan, 300).epsilon_spent == pytest.approx(2.0, rel=1e-3)
    assert budget.settled(plan, 0).epsilon_spent == 0.0


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({"epsilon": 0.0}, "epsilon must be more than 0"),
        ({"epsilon": -1.0}, "epsilon must be more than 0"),
        ({"epsilon": float("inf")}, "leave DeepStateConfig.private None"),
        ({"epsilon": 1.0, "delta": 1.0}, "delta must lie between 0 and 1"),
        ({"epsilon": 1.0, "delta": 0.0}, "delta must lie between 0 and 1"),
        ({"epsilon": 1.0, "clip_norm": 0.0}, "clip_norm must be more than 0"),
    ],
)
def test_bad_budgets_are_refused_when_given(arguments, message):
    with pytest.raises(ValueError, match=message):
        PrivateTraining(**arguments)


@pytest.mark.parametrize(
    ("private", "entities", "batch_size", "message"),
    [
        (PrivateTraining(epsilon=1.0), 10, 11, "batch of 11 entities is larger than the table"),
        (PrivateTraining(epsilon=1.0, delta=0.2), 10, 5, "not below 1 / 10 training entities"),
    ],
)
def test_plans_that_cannot_keep_the_budget_are_refused(private, entities, batch_size, message):
    with pytest.raises(ValueError, match=message):
        budget.planned(private, entities=entities, batch_size=batch_size, steps=10)


def test_batches_draw_each_entity_independently_at_the_rate_and_fill_whole_fills():
    entities, rate = 40, 0.2
    examples = {"row": np.arange(entities, dtype=np.float32).reshape(-1, 1)}
    drawn_counts, together = np.zeros(entities), 0
    for batch in budget.poisson_batches(examples, rate, seed=3).take(500):
        marks = batch[budget.DRAWN].numpy()
        rows = batch["row"].numpy()[:, 0]
        assert len(rows) % budget.FILL == 0 and len(rows) >= budget.FILL
        count = int(marks.sum())
        assert marks[:count].all() and not marks[count:].any()
        drawn = rows[:count].astype(int)
        assert len(set(drawn)) == count
        drawn_counts[drawn] += 1
        together += {0, 1} <= set(drawn)
    shares = drawn_counts / 500
    assert np.abs(shares - rate).max() < 0.07
    # Independence: two given entities come together as often as rate squared says.
    assert together / 500 == pytest.approx(rate**2, abs=0.03)
