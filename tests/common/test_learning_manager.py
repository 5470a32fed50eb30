import io

import numpy as np
import pytest
import tensorflow as tf

from velora.common.learning_manager import HeldOutStop, SimpleManager
from velora.config import HeldOutValidation

STEP_LOSS = tf.constant([[1.0, 2.0], [3.0, 4.0]])  # a [bs, T] loss of mean 2.5


class FixedLossModel(tf.keras.Model):
    """Reports the same [bs, T] loss on every step, as the model's training step does."""

    def train_step(self, data):
        return {"kl_loss": tf.zeros_like(STEP_LOSS), "total_loss": STEP_LOSS}


def fit(manager, steps=6):
    model = FixedLossModel()
    model.compile()
    data = tf.data.Dataset.from_tensors(tf.zeros(1)).repeat()
    model.fit(
        data, epochs=2, steps_per_epoch=steps // 2, verbose=0, shuffle=False, callbacks=[manager]
    )


@pytest.mark.parametrize("verbose", [True, False])
def test_bar_reports_the_mean_loss_only_when_verbose(verbose, capsys):
    out = io.StringIO()
    manager = SimpleManager("total_loss", steps=6, verbose=verbose, file=out)
    fit(manager)
    assert manager.history == [2.5] * 6
    if verbose:
        assert "6/6" in out.getvalue() and "total_loss=2.5" in out.getvalue()
    else:
        assert out.getvalue() == ""
    assert capsys.readouterr().err == ""


def test_bar_writes_to_stderr_by_default(capsys):
    fit(SimpleManager("total_loss", steps=6))
    assert "total_loss=2.5" in capsys.readouterr().err


def test_flat_loss_stops_training_after_patience():
    manager = SimpleManager("total_loss", steps=100, verbose=False, patience=3)
    fit(manager, steps=100)
    # The first step sets the best loss; three more without improvement stop the loop.
    assert len(manager.history) == 4


@pytest.mark.parametrize(
    "losses, patience, min_delta, stops_after",
    [
        (np.linspace(10.0, 1.0, 20), 2, 0.0, None),
        (1.0 - 0.001 * np.arange(20), 3, 0.01, 4),
        ([5.0, 4.0, 3.0, 3.0, 3.0, 3.0, 3.0], 3, 0.0, None),
        (np.r_[np.linspace(5.0, 1.0, 10), np.full(30, 9.0)], 5, 0.0, 15),
    ],
    ids=["falling", "below_min_delta", "short_plateau", "rising"],
)
def test_stopping_tracks_the_smoothed_loss(losses, patience, min_delta, stops_after):
    manager = SimpleManager(verbose=False, patience=patience, min_delta=min_delta, smoothing=0.5)
    model = tf.keras.Sequential()
    model.stop_training = False
    manager.set_model(model)
    manager.on_train_begin()
    stopped = None
    for step, loss in enumerate(losses, start=1):
        manager.on_train_batch_end(step, {"total_loss": np.full((2, 3), loss)})
        if model.stop_training and stopped is None:
            stopped = step
    assert stopped == stops_after


class CountingModel(tf.keras.Model):
    """One weight that counts the training steps taken, so a restored weight says from which
    step it came."""

    def __init__(self):
        super().__init__()
        self.steps = self.add_weight(shape=(), initializer="zeros", name="steps")

    def train_step(self, data):
        self.steps.assign_add(1.0)
        return {"total_loss": STEP_LOSS}


def fit_with_held_out(losses, validation, steps, bar=None):
    """Trains `CountingModel` for `steps` steps, the held-out loss read from `losses` at each
    measurement; gives the model, the callback and the measurements taken."""
    model, taken = CountingModel(), []

    def held_out_loss():
        taken.append(float(model.steps.numpy()))
        return losses[len(taken) - 1]

    stop = HeldOutStop(held_out_loss, validation)
    callbacks = [stop] if bar is None else [stop, bar]
    model.compile()
    data = tf.data.Dataset.from_tensors(tf.zeros(1)).repeat()
    model.fit(data, epochs=1, steps_per_epoch=steps, verbose=0, shuffle=False, callbacks=callbacks)
    return model, stop, taken


@pytest.mark.parametrize(
    "losses, every, patience, min_steps, steps, stopped, best, reason",
    [
        # Falling to the end: every step asked is taken, the last weights kept.
        ([9.0, 8.0, 7.0, 6.0, 5.0], 2, 1, 0, 8, 8, 8, "taken"),
        # Best at step 4, then two measurements without a new best.
        ([9.0, 8.0, 3.0, 4.0, 5.0, 1.0], 2, 2, 0, 20, 8, 4, "not improved for 4"),
        # The same, but not stopped before step 12.
        ([9.0, 8.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], 2, 2, 12, 20, 12, 4, "not improved for 4"),
        # A last measurement after a step count that is no multiple of `every`.
        ([9.0, 8.0, 7.0, 1.0], 3, 5, 0, 7, 7, 7, "taken"),
        ([9.0, 8.0, 7.0, 8.5], 3, 5, 0, 7, 7, 6, "taken"),
    ],
)
def test_held_out_stop_keeps_the_weights_of_the_best_measurement(
    losses, every, patience, min_steps, steps, stopped, best, reason
):
    validation = HeldOutValidation(every=every, patience=patience, min_steps=min_steps)
    model, stop, taken = fit_with_held_out(losses, validation, steps)
    assert taken[0] == 0.0  # measured before the first step
    assert validation.stopped_step == stopped and validation.best_step == best
    assert float(model.steps.numpy()) == best  # the weights of the best step are back
    assert validation.best_loss == min(losses[: len(taken)])
    assert reason in validation.stop_reason


@pytest.mark.parametrize(
    "losses, best, kept",
    [
        # Nothing better while settling: the best step's weights, counted 4 again.
        ([9.0, 8.0, 3.0, 4.0, 5.0, 6.0, 7.0], 4, 4.0),
        # A new best at step 10 while settling: 2 steps on from the weights of step 4.
        ([9.0, 8.0, 3.0, 4.0, 5.0, 2.0, 7.0], 10, 6.0),
    ],
)
def test_settling_goes_back_to_the_best_weights_and_lets_the_step_size_fall(losses, best, kept):
    validation = HeldOutValidation(every=2, patience=2, settle_steps=4)
    model, stop, _ = fit_with_held_out(losses, validation, steps=40)
    assert validation.stopped_step == 12 and validation.best_step == best
    assert float(model.steps.numpy()) == kept
    assert "fell to 0 over 4 steps" in validation.stop_reason
    assert float(stop._step_size.numpy()) == 0.0
    # The optimiser's own step size is back for any later training.
    assert float(model.optimizer.learning_rate) == pytest.approx(0.001)


def test_the_bar_shows_the_latest_held_out_loss_and_the_end_says_where_training_stopped(capsys):
    out = io.StringIO()
    bar = SimpleManager("total_loss", steps=4, file=out)
    validation = HeldOutValidation(every=2, held_out=3)
    fit_with_held_out([9.0, 7.5, 6.25], validation, steps=4, bar=bar)
    assert "held_out_loss=6.25" in out.getvalue()
    assert capsys.readouterr().err == (
        "training: 4 steps taken, the weights of step 4 kept (the best loss of 3 entities "
        "held out); the steps asked for were taken\n"
    )


@pytest.mark.parametrize(
    "entities, held_out",
    [(5, 0), (15, 0), (16, 8), (100, 10), (1000, 100), (10_000, 256)],
)
def test_entities_held_out_keep_within_their_bounds(entities, held_out):
    assert HeldOutValidation().entities_held_out(entities) == held_out


@pytest.mark.parametrize(
    "options, named",
    [
        ({"share": 0.0}, "share"),
        ({"share": 1.0}, "share"),
        ({"every": 0}, "every"),
        ({"patience": 0}, "patience"),
        ({"min_entities": 9, "max_entities": 8}, "min_entities 9"),
    ],
)
def test_held_out_validation_refuses_options_that_cannot_work(options, named):
    with pytest.raises(ValueError, match=named):
        HeldOutValidation(**options)
