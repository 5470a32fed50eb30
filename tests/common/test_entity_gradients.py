"""Recorded recurrences: the same outputs as the Keras layers, and per-entity gradients that
sum to the batch's."""

import numpy as np
import pytest
import tensorflow as tf

from velora.common import entity_gradients

ENTITIES, STEPS, INPUTS = 4, 5, 3


@pytest.fixture(scope="module")
def layers():
    tf.keras.utils.set_random_seed(0)
    lstm = tf.keras.layers.LSTM(6, return_sequences=True, return_state=True)
    both = tf.keras.layers.Bidirectional(tf.keras.layers.LSTM(3, return_sequences=True))
    lstm.build((None, None, INPUTS))
    both.build((None, None, INPUTS + 6))
    return lstm, both


def losses(layers, x, h, c, recorded):
    """A loss reading every output and state of a stacked LSTM and bidirectional LSTM."""
    lstm, both = layers

    def run(layer, inputs, state):
        if recorded:
            return entity_gradients.recurrence(layer, inputs, state)
        return layer(inputs, initial_state=state)

    outputs, h_last, c_last = run(lstm, x, [h, c])
    zeros = [tf.zeros_like(h[:, :3])] * 4
    read = run(both, tf.concat([x, outputs], -1), zeros)
    return tf.reduce_sum(tf.sin(read)) + tf.reduce_sum(h_last * c_last), read


def batch_gradients(layers, x, h, c, recorded):
    variables = layers[0].trainable_variables + layers[1].trainable_variables
    with tf.GradientTape() as tape:
        recording = entity_gradients.Recording(tape)
        if recorded:
            with recording:
                loss, read = losses(layers, x, h, c, True)
            return read, recording.gradients(loss, variables)
        loss, read = losses(layers, x, h, c, False)
    return read, tape.gradient(loss, variables)


@pytest.fixture(scope="module")
def inputs():
    rng = np.random.default_rng(1)
    return [
        tf.constant(rng.normal(size=shape), tf.float32)
        for shape in ((ENTITIES, STEPS, INPUTS), (ENTITIES, 6), (ENTITIES, 6))
    ]


def test_a_recorded_recurrence_reads_and_differentiates_as_the_layers(layers, inputs):
    read, gradients = batch_gradients(layers, *inputs, recorded=True)
    expected_read, expected = batch_gradients(layers, *inputs, recorded=False)
    np.testing.assert_allclose(read, expected_read, atol=1e-5)
    for ours, theirs in zip(gradients, expected, strict=True):
        np.testing.assert_allclose(ours, theirs, atol=1e-5)


def test_per_entity_gradients_vectorised_sum_to_the_batch_gradient(layers, inputs):
    variables = layers[0].trainable_variables + layers[1].trainable_variables

    def one_entity(entity):
        x, h, c = (tf.expand_dims(part, 0) for part in entity)
        with tf.GradientTape() as tape, entity_gradients.Recording(tape) as recording:
            loss, _ = losses(layers, x, h, c, True)
        return recording.gradients(loss, variables)

    per_entity = tf.function(
        lambda *parts: tf.vectorized_map(one_entity, parts, fallback_to_while_loop=False)
    )(*inputs)
    _, expected = batch_gradients(layers, *inputs, recorded=False)
    for stacked, whole in zip(per_entity, expected, strict=True):
        assert stacked.shape[0] == ENTITIES
        np.testing.assert_allclose(tf.reduce_sum(stacked, 0), whole, atol=1e-5)
    # Each entity's gradient is its own: the first alone, as the batch of one gives it.
    _, alone = batch_gradients(layers, *(part[:1] for part in inputs), recorded=False)
    for stacked, first in zip(per_entity, alone, strict=True):
        np.testing.assert_allclose(stacked[0], first, atol=1e-5)
