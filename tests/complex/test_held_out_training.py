"""Training that holds entities out and stops on their loss."""

import dataclasses

import numpy as np
import pytest
import tensorflow as tf

from velora.common import held_out
from velora.common.learning_manager import HeldOutStop
from velora.complex.episode_forge import EventSynthesizer
from velora.config import DeepStateConfig, HeldOutValidation

from .test_latent_dynamics import ROLES, event_table

BUDGET = 400


def config(validation: HeldOutValidation | None) -> DeepStateConfig:
    # A step size large enough for a tiny model to learn its few entities by heart quickly.
    return DeepStateConfig(
        capacity=16, latent_size=4, max_time_steps=5, batch_size=4, codes=2,
        learning_rate=0.02, dropout_rate=0.0, validation=validation,
    )  # fmt: skip


class BatchRecorder(EventSynthesizer):
    """Records the ids of every batch a training step receives."""

    seen: list[np.ndarray]

    def train_step(self, data):
        def record(ids):
            self.seen.append(ids.numpy().ravel())
            return 0

        tf.py_function(record, [data[self.id_idx]], tf.int32)
        return super().train_step(data)


def train(validation, entities=40, steps=BUDGET, cls=EventSynthesizer, monkeypatch=None):
    """A model trained from a fixed seed; with `monkeypatch`, what `held_out.split` gave and
    the held-out loss measured once training ended."""
    table = event_table(entities)
    tf.keras.utils.set_random_seed(0)
    model = cls(table, "user", "t", **ROLES, config=config(validation))
    model.seen = []
    recorded = {}
    if monkeypatch is not None:
        split, on_train_end = held_out.split, HeldOutStop.on_train_end

        def recording_split(*args):
            recorded["split"] = split(*args)
            return recorded["split"]

        def measuring_end(stop, logs=None):
            on_train_end(stop, logs)
            recorded["final_loss"] = stop.held_out_loss()

        monkeypatch.setattr(held_out, "split", recording_split)
        monkeypatch.setattr(HeldOutStop, "on_train_end", measuring_end)
    model.learn(table, epochs=1, steps_per_epoch=steps)
    return model, recorded


@pytest.fixture(scope="module")
def stopped():
    with pytest.MonkeyPatch.context() as patch:
        validation = HeldOutValidation(share=0.2, min_entities=4, every=10, patience=3)
        return train(validation, cls=BatchRecorder, monkeypatch=patch)


def test_training_stops_on_the_held_out_loss_and_keeps_its_best_weights(stopped):
    model, recorded = stopped
    validation = model.config.validation
    assert validation.held_out == 8
    assert validation.best_step < validation.stopped_step < BUDGET
    assert validation.stopped_step - validation.best_step >= 3 * 10
    assert "had not improved for 30 steps" in validation.stop_reason
    assert model.optimizer.iterations.numpy() == validation.stopped_step
    # Measured again on the weights kept, the held-out loss is the best one seen.
    np.testing.assert_allclose(recorded["final_loss"], validation.best_loss, rtol=1e-5)


def test_held_out_entities_never_reach_a_training_step(stopped):
    model, recorded = stopped
    trained, held = recorded["split"]
    held_ids = set(np.unique(held[model.id_idx]))
    seen = set(np.unique(np.concatenate(model.seen)))
    assert len(held_ids) == 8
    assert seen == set(np.unique(trained[model.id_idx]))
    assert not held_ids & seen


def test_a_table_too_small_to_hold_entities_out_trains_as_without_validation():
    validation = HeldOutValidation(min_entities=8)
    with_validation, _ = train(validation, entities=12, steps=20)
    without, _ = train(None, entities=12, steps=20)
    assert with_validation.config.validation.held_out == 0
    for ours, theirs in zip(
        with_validation.trainable_variables, without.trainable_variables, strict=True
    ):
        np.testing.assert_array_equal(ours.numpy(), theirs.numpy())


def test_where_training_stopped_is_saved_with_the_model(stopped, tmp_path):
    model = stopped[0]
    model.save(tmp_path / "model.velora")
    loaded = EventSynthesizer.load(tmp_path / "model.velora")
    assert loaded.config.validation == model.config.validation


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(private="private"), "private training does not account"),
        (dict(strategy=True), "distribution strategy"),
    ],
)
def test_validation_is_refused_where_it_cannot_hold_entities_out(change, message):
    from velora.config import PrivateTraining

    table = event_table(20)
    settings = config(HeldOutValidation())
    if "private" in change:
        settings = dataclasses.replace(settings, private=PrivateTraining(epsilon=1.0))
    model = EventSynthesizer(table, "user", "t", **ROLES, config=settings)
    strategy = tf.distribute.OneDeviceStrategy("/cpu:0") if "strategy" in change else None
    with pytest.raises(ValueError, match=message):
        model.learn(table, epochs=1, steps_per_epoch=1, strategy=strategy)
