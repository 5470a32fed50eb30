"""Entities held out of training, and their loss under the weights of the moment.

Training examples are rows of arrays, one per entity or, for entities trained in windows, one
per window, an entity's windows in a run that starts with its first. Whole entities are held
out, never some of their windows.
"""

import contextlib
from collections.abc import Iterator, Mapping

import numpy as np
import tensorflow as tf

from velora.common import randomness
from velora.config import HeldOutValidation

Examples = Mapping[str, np.ndarray]


def entity_of_rows(examples: Examples, first_window: str) -> np.ndarray:
    """The entity (0, 1, ...) of every row of `examples`; where rows are windows,
    `examples[first_window]` flags each entity's first."""
    rows = len(next(iter(examples.values())))
    if first_window not in examples:
        return np.arange(rows)
    return np.cumsum(np.asarray(examples[first_window]).reshape(rows, -1)[:, 0] > 0.5) - 1


def split(
    examples: Examples, validation: HeldOutValidation, first_window: str
) -> tuple[dict[str, np.ndarray], dict[str, np.ndarray] | None]:
    """The examples trained on and those held out (None where the table has too few entities
    to hold some out); records in `validation.held_out` how many entities are held out."""
    entity = entity_of_rows(examples, first_window)
    entities = int(entity.max()) + 1 if len(entity) else 0
    count = validation.entities_held_out(entities)
    validation.held_out = count
    if count == 0:
        return dict(examples), None
    chosen = np.random.default_rng(validation.seed).permutation(entities)[:count]
    held = np.isin(entity, chosen)
    arrays = {name: np.asarray(rows) for name, rows in examples.items()}
    return (
        {name: rows[~held] for name, rows in arrays.items()},
        {name: rows[held] for name, rows in arrays.items()},
    )


class HeldOutLoss:
    """The mean loss of the held-out entities under the model's weights of the moment.

    Calling it measures, in batches of the model's batch size (the last filled up with
    entities already counted, which then count no more), each entity's losses summed over
    its steps, the weight penalty left out. Its draws are keyed by entity with a fixed seed
    and dropout is off, so two measurements differ only where the weights do.
    """

    def __init__(self, model: tf.keras.Model, examples: Examples, seed: int = 0):
        rows = len(next(iter(examples.values())))
        batch_size = int(model.bs)
        filled = -(-rows // batch_size) * batch_size
        order = np.resize(np.arange(rows), filled)
        keys = randomness.entity_keys(seed, np.arange(filled))
        self._rows = rows
        self._batches = [
            (
                {name: tf.constant(np.asarray(values)[order[start : start + batch_size]])
                 for name, values in examples.items()},
                tf.constant(keys[start : start + batch_size]),
                np.arange(start, start + batch_size) < rows,
            )
            for start in range(0, filled, batch_size)
        ]  # fmt: skip
        self._model = model
        self._entity_losses = tf.function(self._losses_of)
        with _without_dropout(model):
            batch, keys, _ = self._batches[0]
            self._entity_losses.get_concrete_function(batch, keys)

    def _losses_of(self, batch: dict[str, tf.Tensor], keys: tf.Tensor) -> tf.Tensor:
        with randomness.keyed(keys):
            losses = self._model.loss_func(batch)
        data = [loss for name, loss in losses.items() if name != "regularization_loss"]
        return tf.reduce_sum(tf.add_n(data), axis=1)

    def __call__(self) -> float:
        total = 0.0
        for batch, keys, counted in self._batches:
            total += float(np.sum(self._entity_losses(batch, keys).numpy()[counted]))
        return total / self._rows


@contextlib.contextmanager
def _without_dropout(model: tf.keras.Model) -> Iterator[None]:
    """The model's step dropout off while the measurement is traced."""
    rate = model.dropout_rate
    model.dropout_rate = 0.0
    try:
        yield
    finally:
        model.dropout_rate = rate
