"""The privacy budget of training with differential privacy per entity, and the batches its
accounting assumes.

Each step is the Gaussian mechanism on the sum of clipped per-entity gradients, applied to a
batch that holds every entity with probability `sample_rate` (Poisson sampling); its
budget is accounted with the Renyi accountant of `dp-accounting`, for neighbouring tables
that differ by one whole entity added or removed.
"""

import contextlib
import dataclasses
import logging
from collections.abc import Iterator, Mapping

import numpy as np

from velora.config import PrivateTraining

# What the budget covers, as the report and the documentation say it.
COVERAGE = (
    "ε covers the trained network: each training entity (all its events and constants) "
    "reaches it only through one clipped, noised gradient per step. Categories, ranges, "
    "dates, lengths and the encoders come from the public schema, not the table; nothing of a "
    "training entity is kept in the model. Not covered: the count of training entities, and "
    "the losses shown while training."
)


def default_delta(entities: int) -> float:
    """The chance of exceeding the budget when none is given: a tenth of one in the number
    of training entities, so that no one entity's release is likely."""
    return 1.0 / (10.0 * entities)


def spent_epsilon(noise_multiplier: float, sample_rate: float, steps: int, delta: float) -> float:
    """The budget that `steps` steps of the Poisson-sampled Gaussian mechanism spend."""
    import dp_accounting

    if steps == 0:
        return 0.0
    accountant = dp_accounting.rdp.RdpAccountant()
    with _quiet_accountant():
        accountant.compose(_training_event(noise_multiplier, sample_rate, steps))
        return float(accountant.get_epsilon(delta))


def calibrated_noise_multiplier(
    epsilon: float, delta: float, sample_rate: float, steps: int
) -> float:
    """The least noise multiplier with which `steps` steps spend at most `epsilon`."""
    import dp_accounting

    if steps == 0:
        return 0.0
    with _quiet_accountant():
        return float(
            dp_accounting.calibrate_dp_mechanism(
                dp_accounting.rdp.RdpAccountant,
                lambda noise: _training_event(noise, sample_rate, steps),
                epsilon,
                delta,
            )
        )


def planned(
    private: PrivateTraining, *, entities: int, batch_size: int, steps: int
) -> PrivateTraining:
    """`private` with the noise that brings `steps` steps of `batch_size` expected entities
    out of `entities` to its budget; raises `ValueError` for a batch larger than the table."""
    if batch_size > entities:
        raise ValueError(
            f"private training: the batch of {batch_size} entities is larger than the table "
            f"of {entities}; each entity is drawn with probability batch_size / entities, "
            "which must be at most 1. Lower DeepStateConfig.batch_size."
        )
    delta = private.delta if private.delta is not None else default_delta(entities)
    if delta >= 1.0 / entities:
        raise ValueError(
            f"private training: delta {delta:g} is not below 1 / {entities} training entities, "
            "so one entity could be released whole; give a smaller delta."
        )
    sample_rate = batch_size / entities
    noise = calibrated_noise_multiplier(private.epsilon, delta, sample_rate, steps)
    return dataclasses.replace(
        private,
        delta=delta,
        noise_multiplier=noise,
        sample_rate=sample_rate,
        steps=steps,
        epsilon_spent=None,
    )


def settled(private: PrivateTraining, steps_taken: int) -> PrivateTraining:
    """A planned `private` with the budget that the steps taken actually spent."""
    spent = spent_epsilon(private.noise_multiplier, private.sample_rate, steps_taken, private.delta)
    return dataclasses.replace(private, steps=steps_taken, epsilon_spent=spent)


def described(private: PrivateTraining) -> str:
    """The guarantee in one line, as training prints it."""
    text = f"private training: ε = {private.epsilon:g} per entity, δ = {private.delta:.3g}"
    if private.epsilon_spent is not None:
        text += f"; spent ε = {private.epsilon_spent:.4g} in {private.steps} steps"
    elif private.noise_multiplier is not None:
        text += (
            f"; noise multiplier {private.noise_multiplier:.4g}, sampling rate "
            f"{private.sample_rate:.4g}, {private.steps} steps, clip norm {private.clip_norm:g}"
        )
    return text


# Marks the rows of a batch that hold a drawn entity (1) rather than filling (0).
DRAWN = "_drawn"


# A batch is filled up to a whole number of these rows, so that it holds at least one
# entity's rows (an empty draw still makes a step: one of pure noise) and every piece of it
# holds at least 2, which the vectorised gradients need.
FILL = 2


def piece_size(batch_size: int) -> int:
    """At most this many entities have their gradients computed together, which bounds the
    memory a large draw takes; a whole number of `FILL`s, about twice the expected batch, so
    that nearly every step is one piece."""
    return FILL * max(1, batch_size)


def poisson_batches(examples: Mapping[str, np.ndarray], sample_rate: float, seed: int):
    """An endless `tf.data.Dataset` of batches, each holding every entity (a row of every
    array in `examples`) with probability `sample_rate`, independently of the other entities
    and the other batches. A batch is filled up to a whole number (at least one) of `FILL`
    rows with copies of the first entity, which `DRAWN` marks 0."""
    import tensorflow as tf

    rows = len(next(iter(examples.values())))
    tensors = {name: tf.constant(values) for name, values in examples.items()}

    def drawn(step_seed):
        chosen = tf.random.stateless_uniform([rows], seed=tf.stack([step_seed, 0])) < sample_rate
        at = tf.where(chosen)[:, 0]
        count = tf.shape(at)[0]
        filled = tf.maximum(1, -(-count // FILL)) * FILL
        at = tf.pad(at, [[0, filled - count]])
        batch = {name: tf.gather(values, at) for name, values in tensors.items()}
        batch[DRAWN] = tf.cast(tf.range(filled) < count, tf.float32)
        return batch

    return tf.data.Dataset.random(seed=seed).map(drawn).prefetch(2)


def _training_event(noise_multiplier: float, sample_rate: float, steps: int):
    import dp_accounting

    step = dp_accounting.PoissonSampledDpEvent(
        sample_rate, dp_accounting.GaussianDpEvent(noise_multiplier)
    )
    return dp_accounting.SelfComposedDpEvent(step, steps)


@contextlib.contextmanager
def _quiet_accountant() -> Iterator[None]:
    # The accountant leaves out the orders whose series do not converge (which can only raise
    # ε) and warns of each on every composition, many times over in the calibration's search.
    logger = logging.getLogger("absl")
    level = logger.level
    logger.setLevel(logging.ERROR)
    try:
        yield
    finally:
        logger.setLevel(level)
