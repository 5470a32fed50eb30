"""Training with differential privacy per entity: what one entity can do to a step, the
noise, and training without privacy left as it was."""

import dataclasses

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from velora.common import private_training, randomness
from velora.complex.episode_forge import EventSynthesizer
from velora.config import DeepStateConfig, PrivateTraining

BATCH = 4
CLIP = 1.5


@pytest.fixture(scope="module")
def table() -> pd.DataFrame:
    rng = np.random.default_rng(0)
    rows = [
        {"user": u, "time": float(i), "kind": rng.choice(list("abc")), "amount": rng.normal()}
        for u in range(12)
        for i in range(4)
    ]
    return pd.DataFrame(rows)


def small_config(private: PrivateTraining | None) -> DeepStateConfig:
    return DeepStateConfig(
        capacity=8, latent_size=2, max_time_steps=4, batch_size=BATCH, codes=2,
        regularization_weight=0.0, private=private,
    )  # fmt: skip


def built(table: pd.DataFrame, private: PrivateTraining | None) -> EventSynthesizer:
    tf.keras.utils.set_random_seed(0)
    config = small_config(private)
    model = EventSynthesizer(table, "user", "time", ["kind", "amount"], config=config)
    model.build([BATCH, model.max_time_steps, None])
    return model


@pytest.fixture(scope="module")
def private_model(table: pd.DataFrame):
    """A private model whose steps apply plain SGD with a step size of 1, and its examples,
    the encoded training entities."""
    model = built(table, PrivateTraining(epsilon=5.0, clip_norm=CLIP))
    captured = []
    with pytest.MonkeyPatch.context() as patch:
        batches = private_training.poisson_batches
        patch.setattr(
            private_training,
            "poisson_batches",
            lambda *args: (captured.append(args[0]), batches(*args))[1],
        )
        model.learn(table, epochs=1, steps_per_epoch=0)
    model.optimizer = tf.keras.optimizers.SGD(learning_rate=1.0)
    return model, captured[0]


def with_noise(model: EventSynthesizer, multiplier: float) -> None:
    model.config.private = dataclasses.replace(model.config.private, noise_multiplier=multiplier)


def update(model: EventSynthesizer, batch: dict) -> np.ndarray:
    """The change of every weight in one step from the same weights and random draws."""
    start = [weight.numpy() for weight in model.trainable_variables]
    tf.random.set_seed(7)
    model.train_step(batch)
    change = [w.numpy() - s for w, s in zip(model.trainable_variables, start, strict=True)]
    for weight, value in zip(model.trainable_variables, start, strict=True):
        weight.assign(value)
    return np.concatenate([c.ravel() for c in change])


def first_entities(examples: dict, drawn: list[float]) -> dict:
    batch = {name: tf.constant(values[: len(drawn)]) for name, values in examples.items()}
    batch[private_training.DRAWN] = tf.constant(drawn, dtype=tf.float32)
    return batch


def test_one_entity_moves_a_step_by_at_most_its_clipped_share(private_model):
    model, examples = private_model
    with_noise(model, 0.0)
    batch = first_entities(examples, [1.0] * BATCH)
    outlier = dict(batch)
    outlier["amount"] = tf.tensor_scatter_nd_update(
        batch["amount"], [[0]], batch["amount"][:1] * 1000.0
    )
    without = first_entities(examples, [0.0] + [1.0] * (BATCH - 1))
    base = update(model, batch)
    # Removed, its share of at most clip_norm over the expected batch is gone; replaced by
    # an entity a thousand times larger, one share goes and another comes.
    assert np.linalg.norm(update(model, without) - base) <= CLIP / BATCH * (1 + 1e-5)
    moved = np.linalg.norm(update(model, outlier) - base)
    assert 0 < moved <= 2 * CLIP / BATCH * (1 + 1e-5)
    # Unclipped, the same entity drags the gradient far further.
    plain = []
    for given in (batch, outlier):
        entities = {k: v for k, v in given.items() if k != private_training.DRAWN}
        tf.random.set_seed(7)
        with tf.GradientTape() as tape:
            loss = tf.add_n(list(model.loss_func(entities).values()))
        gradients = tape.gradient(loss, model.trainable_variables)
        plain.append(np.concatenate([tf.convert_to_tensor(g).numpy().ravel() for g in gradients]))
    assert np.linalg.norm(plain[1] - plain[0]) > 100 * CLIP


def test_unclipped_and_without_noise_a_private_step_descends_the_summed_losses(private_model):
    """Every entity's own gradient, summed, is the batch's gradient: a step that clips none
    and adds no noise is gradient descent on the batch's summed losses over the expected
    batch size. All 12 entities drawn, more than one piece holds, make two pieces."""
    model, examples = private_model
    assert private_training.piece_size(BATCH) < 12
    batch = first_entities(examples, [1.0] * 12)
    entities = {k: v for k, v in batch.items() if k != private_training.DRAWN}
    with pytest.MonkeyPatch.context() as patch:
        unclipped = dataclasses.replace(model.config.private, clip_norm=1e9, noise_multiplier=0)
        patch.setattr(model.config, "private", unclipped)
        # Draws that do not depend on which entities share a batch.
        patch.setattr(randomness, "normal", lambda shape: tf.zeros(shape))
        patch.setattr(randomness, "uniform", lambda shape: tf.fill(shape, 0.5))
        patch.setattr(randomness, "categorical", lambda logits: tf.argmax(logits, axis=-1))
        patch.setattr(model, "dropout_rate", 0.0)
        with tf.GradientTape() as tape:
            loss = tf.add_n(list(model.loss_func(entities).values()))
        gradients = tape.gradient(loss, model.trainable_variables)
        step = update(model, batch)
    expected = -np.concatenate([tf.convert_to_tensor(g).numpy().ravel() for g in gradients])
    np.testing.assert_allclose(step, expected / BATCH, rtol=1e-3, atol=1e-5)


def test_noise_has_the_configured_scale(private_model):
    model, examples = private_model
    with_noise(model, 0.7)
    # No entity drawn: the step is the noise alone, over the expected batch.
    noise = update(model, first_entities(examples, [0.0] * BATCH)) * BATCH
    assert noise.size > 2000
    assert np.std(noise) == pytest.approx(0.7 * CLIP, rel=0.05)
    assert abs(np.mean(noise)) < 0.1 * CLIP


def test_training_without_privacy_is_the_step_on_the_summed_losses(table):
    stepped, by_hand = built(table, None), built(table, None)
    for model in (stepped, by_hand):
        model.learn(table, epochs=1, steps_per_epoch=0)
    assert not stepped.transition_rnn.unroll
    examples = {}
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(stepped, "fit", lambda data, **_: examples.update(next(iter(data))))
        stepped.learn(table, epochs=1, steps_per_epoch=1)
    tf.random.set_seed(3)
    losses = stepped.train_step(examples)
    tf.random.set_seed(3)
    with tf.GradientTape() as tape:
        expected = tf.add_n(list(by_hand.loss_func(examples).values()))
    by_hand.optimizer.minimize(expected, by_hand.trainable_variables, tape=tape)
    np.testing.assert_array_equal(losses["total_loss"].numpy(), expected.numpy())
    for ours, theirs in zip(stepped.trainable_variables, by_hand.trainable_variables, strict=True):
        np.testing.assert_array_equal(ours.numpy(), theirs.numpy())


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"windows": True}, "DeepStateConfig.windows keeps training entities' values or"),
        ({"id_codes_from_training": True}, "id_codes_from_training"),
        ({"lengths_from_training": True}, "lengths_from_training"),
        ({"lengths_follow_id_codes": True}, "lengths_follow_id_codes"),
        ({"batch_size": 13}, "batch of 13 entities is larger than the table of 12"),
    ],
)
def test_what_private_training_cannot_cover_is_refused_before_a_step(table, change, message):
    config = dataclasses.replace(small_config(PrivateTraining(epsilon=1.0)), **change)
    model = EventSynthesizer(table, "user", "time", ["kind", "amount"], config=config)
    with pytest.raises(ValueError, match=message):
        model.learn(table, epochs=1, steps_per_epoch=5)
    assert not model.optimizer.built


def test_a_private_model_states_its_budget_and_trains_once(private_model, table):
    model, _ = private_model
    # The fixture's learn took no step: the plan is for none, and none were spent.
    spent = model.config.private
    assert spent.steps == 0 and spent.epsilon_spent == 0.0
    assert spent.sample_rate == BATCH / 12 and spent.delta == 1 / 120
    with pytest.raises(ValueError, match="spent its privacy budget"):
        model.learn(table, epochs=1, steps_per_epoch=1)


def test_private_training_under_a_distribution_strategy_is_refused(table):
    config = small_config(PrivateTraining(epsilon=1.0))
    model = EventSynthesizer(table, "user", "time", ["kind", "amount"], config=config)
    with pytest.raises(ValueError, match="cannot train under a distribution strategy"):
        model.learn(table, epochs=1, steps_per_epoch=1, strategy=tf.distribute.get_strategy())
