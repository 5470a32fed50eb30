"""One entity's gradient with its recurrences' weight gradients taken as one product over time.

Private training takes every entity's gradient on its own, vectorised over a batch. Left to
automatic differentiation, an LSTM's weight gradient is summed from one outer product per
step, which vectorised over the entities materialises [entities, inputs, 4 x units] at every
step. While a `Recording` is active, `recurrence` runs the LSTMs on the same weights but
records the gradient of every gate's pre-activation instead (through a zero probe the tape
watches); `Recording.gradients` then takes each weight's gradient as one product of the
recorded inputs and those gradients over all steps.
"""

from __future__ import annotations

import contextvars
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import tensorflow as tf

_active: contextvars.ContextVar[Recording | None] = contextvars.ContextVar(
    "entity_gradient_recording", default=None
)


@dataclass
class _RecordedRun:
    cell: Any
    inputs: tf.Tensor  # [entities, steps, inputs], in the order the LSTM read them
    previous: tf.Tensor  # [entities, steps, units]: the output before each step
    probe: tf.Tensor  # [entities, steps, 4 x units], zero, watched


class Recording:
    """While active (`with Recording(tape):`), `recurrence` runs LSTMs so that `gradients`
    can take their weights' gradients without one outer product per step."""

    def __init__(self, tape: tf.GradientTape) -> None:
        self.tape = tape
        self.runs: list[_RecordedRun] = []
        self._token: contextvars.Token | None = None

    def __enter__(self) -> Recording:
        self._token = _active.set(self)
        return self

    def __exit__(self, *exc_info) -> None:
        _active.reset(self._token)

    def lstm(self, layer, inputs: tf.Tensor, initial_state: Sequence[tf.Tensor]):
        """The LSTM `layer` over `inputs` from `initial_state`, as `layer` computes it with
        `return_sequences` and `return_state`: (outputs, h, c); a backward layer's outputs
        come in input order, as `Bidirectional` aligns them."""
        cell = layer.cell
        if layer.go_backwards:
            inputs = tf.reverse(inputs, axis=[1])
        # The weights are read without a gradient: `gradients` takes theirs from the probe.
        kernel, recurrent = tf.stop_gradient(cell.kernel), tf.stop_gradient(cell.recurrent_kernel)
        projected = _flat_matmul(inputs, kernel)
        # Made from the inputs, so that vectorised over entities each has its own probe.
        probe = tf.zeros_like(projected)
        self.tape.watch(probe)
        projected += probe
        if cell.use_bias:
            projected += tf.stop_gradient(cell.bias)
        outputs, previous, h, c = _steps(cell, projected, recurrent, *initial_state)
        self.runs.append(_RecordedRun(cell, inputs, previous, probe))
        if layer.go_backwards:
            outputs = tf.reverse(outputs, axis=[1])
        return outputs, h, c

    def gradients(self, loss: tf.Tensor, variables: Sequence[tf.Variable]) -> list[tf.Tensor]:
        """The gradient of `loss` for every variable, zero where it does not reach."""
        recorded = {id(weight) for run in self.runs for weight in run.cell.trainable_weights}
        others = [variable for variable in variables if id(variable) not in recorded]
        found = self.tape.gradient(
            loss,
            [*others, *(run.probe for run in self.runs)],
            unconnected_gradients=tf.UnconnectedGradients.ZERO,
        )
        taken = {
            id(variable): tf.convert_to_tensor(gradient)
            for variable, gradient in zip(others, found[: len(others)], strict=True)
        }
        for run, pre_activation in zip(self.runs, found[len(others) :], strict=True):
            # A layer run more than once gathers the gradients of all its runs.
            for weight, gradient in _weight_gradients(run, pre_activation):
                taken[id(weight)] = taken.get(id(weight), 0.0) + gradient
        return [taken[id(variable)] for variable in variables]


def _weight_gradients(run: _RecordedRun, pre_activation: tf.Tensor):
    yield run.cell.kernel, _over_steps(run.inputs, pre_activation)
    yield run.cell.recurrent_kernel, _over_steps(run.previous, pre_activation)
    if run.cell.use_bias:
        yield run.cell.bias, tf.reduce_sum(pre_activation, axis=[0, 1])


def _steps(cell, projected: tf.Tensor, recurrent: tf.Tensor, h: tf.Tensor, c: tf.Tensor):
    """The cell's steps over its projected inputs, unrolled: the outputs, the output before
    each step ([entities, steps, units] both), and the last output and carry."""
    outputs, previous = [], []
    for t in range(projected.shape[1]):
        previous.append(h)
        z_i, z_f, z_c, z_o = tf.split(projected[:, t] + tf.matmul(h, recurrent), 4, axis=-1)
        gate = cell.recurrent_activation
        c = gate(z_f) * c + gate(z_i) * cell.activation(z_c)
        h = gate(z_o) * cell.activation(c)
        outputs.append(h)
    return tf.stack(outputs, 1), tf.stack(previous, 1), h, c


# Products are taken on matrices: vectorised over entities, a product of [1, steps, n] with a
# shared matrix becomes one of [entities, 1, steps, n], which TensorFlow 2.21's oneDNN kernel
# can compute wrongly, reading out of bounds.
def _flat_matmul(inputs: tf.Tensor, matrix: tf.Tensor) -> tf.Tensor:
    """[..., n] @ [n, m] as one product of matrices."""
    shape = tf.shape(inputs)
    product = tf.matmul(tf.reshape(inputs, [-1, shape[-1]]), matrix)
    return tf.reshape(product, tf.concat([shape[:-1], tf.shape(matrix)[-1:]], 0))


def _over_steps(inputs: tf.Tensor, pre_activation: tf.Tensor) -> tf.Tensor:
    """The sum over entities and steps of the inputs' outer products with the gradients."""
    rows = tf.reshape(inputs, [-1, inputs.shape[-1]])
    gradients = tf.reshape(pre_activation, [-1, pre_activation.shape[-1]])
    return tf.matmul(rows, gradients, transpose_a=True)


def recurrence(layer, inputs: tf.Tensor, initial_state: Sequence[tf.Tensor]):
    """`layer(inputs, initial_state=initial_state)` for a Keras LSTM returning sequences and
    state, or a `Bidirectional` of two returning sequences; under an active `Recording`, the
    recording's run of the same weights."""
    recording = _active.get()
    if recording is None:
        return layer(inputs, initial_state=initial_state)
    if isinstance(layer, tf.keras.layers.Bidirectional):
        forward = recording.lstm(layer.forward_layer, inputs, initial_state[:2])
        backward = recording.lstm(layer.backward_layer, inputs, initial_state[2:])
        return tf.concat([forward[0], backward[0]], axis=-1)
    return recording.lstm(layer, inputs, initial_state)
