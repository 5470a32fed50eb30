"""Continuous values: scaled numbers, dates and durations."""

import numpy as np
import tensorflow as tf

from velora.common import randomness
from velora.common.values.base import CERTAIN_LOGIT, Columns, Value

# Floor of the standard deviation in training, in scaled units: it keeps the loss bounded
# when a value is reconstructed exactly.
MIN_STDDEV = 1e-2


class ContinuousValue(Value):
    """A scaled number, modelled as a Gaussian, or a mixture of `components` Gaussians, whose
    means, spreads (and weights) the model emits.

    The input is the number itself; the output is, per component, its mean and a raw scale,
    whose softplus is the standard deviation, and with several components their logits.
    Decoding samples from that distribution, so that the spread of generated values is
    learned rather than left to the latent noise alone (which makes a mean-only model emit
    values bunched round their conditional mean). Several components let one step's value
    be bimodal (a point mass of zero gaps beside a spread of pauses) and heavy-tailed, which
    one Gaussian cannot. The loss is the negative log-likelihood with every standard
    deviation floored at `MIN_STDDEV`; sampling leaves the floor out, so a certain output (as
    `as_output` gives) decodes to its mean. A missing value enters as 0 and its
    reconstruction is not penalised; whether it is missing is the business of the column's
    `MissingValue`.
    """

    def __init__(self, name: str, missing_column: str | None = None, components: int = 1):
        super().__init__(name, missing_column)
        if components < 1:
            raise ValueError(
                f'ContinuousValue(name="{name}"): components must be at least 1, got {components}'
            )
        self.components = components

    def learned_output_size(self) -> int:
        return 2 if self.components == 1 else 3 * self.components

    def _present(self, columns: Columns) -> tf.Tensor:
        return tf.where(self.is_missing(columns), 0.0, columns[self.name])

    def _split(self, y: tf.Tensor) -> tuple[tf.Tensor, tf.Tensor, tf.Tensor | None]:
        """Means, raw scales and (with several components) logits, each [..., components]."""
        k = self.components
        if k == 1:
            return y[..., :1], y[..., 1:2], None
        return y[..., :k], y[..., k : 2 * k], y[..., 2 * k :]

    def encode(self, columns: Columns) -> tf.Tensor:
        return self._present(columns)[..., tf.newaxis]

    def as_output(self, columns: Columns) -> tf.Tensor:
        mean = self._present(columns)[..., tf.newaxis]
        means = tf.repeat(mean, self.components, axis=-1)
        scales = tf.fill(tf.shape(means), -CERTAIN_LOGIT)
        if self.components == 1:
            return tf.concat([means, scales], axis=-1)
        # The first component, certain and at the value.
        first = tf.one_hot(0, self.components, on_value=CERTAIN_LOGIT, off_value=0.0)
        logits = tf.zeros_like(means) + first
        return tf.concat([means, scales, logits], axis=-1)

    def loss(self, y: tf.Tensor, columns: Columns) -> tf.Tensor:
        means, scales, logits = self._split(y)
        stddev = tf.nn.softplus(scales) + MIN_STDDEV
        value = self._present(columns)[..., tf.newaxis]
        nll = 0.5 * tf.square((means - value) / stddev) + tf.math.log(stddev)
        if logits is None:
            nll = nll[..., 0]
        else:
            nll = -tf.reduce_logsumexp(tf.nn.log_softmax(logits) - nll, axis=-1)
        return tf.where(self.is_missing(columns), 0.0, nll)

    def decode(
        self, y: tf.Tensor, low: tf.Tensor | None = None, high: tf.Tensor | None = None
    ) -> tf.Tensor:
        """One draw per row; with `low` and `high` ([rows], -inf and inf for none), from the
        distribution truncated to [low, high]: each component weighted by its mass inside,
        then drawn by the inverse of its truncated distribution, so that no mass piles up at a
        bound."""
        means, scales, logits = self._split(y)
        if low is None and high is None:
            mean, scale = self._component(means, scales, logits)
            stddev = tf.nn.softplus(scale)
            return mean + stddev * randomness.normal(tf.shape(stddev))
        rows = tf.shape(y)[:1]
        low = tf.fill(rows, -np.inf) if low is None else low
        high = tf.fill(rows, np.inf) if high is None else high
        low, high = tf.cast(low, tf.float64)[:, None], tf.cast(high, tf.float64)[:, None]
        means64, stddevs = tf.cast(means, tf.float64), tf.cast(tf.nn.softplus(scales), tf.float64)
        a, b = _standardised(low, means64, stddevs), _standardised(high, means64, stddevs)
        if logits is not None:
            inside = tf.math.log(_mass(a, b))
            weighted = tf.nn.log_softmax(logits) + tf.cast(inside, tf.float32)
            # Where no component reaches the interval, draw as without it: the bounds clip.
            reached = tf.reduce_any(tf.math.is_finite(weighted), axis=-1, keepdims=True)
            logits = tf.where(reached, weighted, logits)
        chosen = (
            tf.zeros_like(means[:, 0], tf.int64)
            if logits is None
            else randomness.categorical(logits)
        )[:, tf.newaxis]
        pick = lambda values: tf.gather(values, chosen, batch_dims=1)[:, 0]  # noqa: E731
        standard = _truncated_standard(pick(a), pick(b), randomness.uniform(rows))
        drawn = pick(means64) + pick(stddevs) * standard
        # A certain output (no spread) decodes to its mean, which only the bounds may move.
        drawn = tf.where(pick(stddevs) > 0, drawn, pick(means64))
        return tf.cast(tf.clip_by_value(drawn, low[:, 0], high[:, 0]), tf.float32)

    def _component(self, means, scales, logits) -> tuple[tf.Tensor, tf.Tensor]:
        if logits is None:
            return means[:, 0], scales[:, 0]
        chosen = randomness.categorical(logits)[:, tf.newaxis]
        return (
            tf.gather(means, chosen, batch_dims=1)[:, 0],
            tf.gather(scales, chosen, batch_dims=1)[:, 0],
        )


def _standardised(bound: tf.Tensor, means: tf.Tensor, stddevs: tf.Tensor) -> tf.Tensor:
    """A bound in each component's standard units; infinite bounds stay infinite."""
    scaled = (bound - means) / tf.maximum(stddevs, 1e-300)
    return tf.where(tf.math.is_inf(bound), bound + tf.zeros_like(means), scaled)


def _ndtr(x: tf.Tensor) -> tf.Tensor:
    """The standard normal's distribution function, precise far into its lower tail."""
    return 0.5 * tf.math.erfc(-x / np.sqrt(2.0))


def _tails(a: tf.Tensor, b: tf.Tensor) -> tuple[tf.Tensor, tf.Tensor, tf.Tensor]:
    """[a, b] reflected into the lower half where it lies above 0, since the normal's
    distribution function is precise in its lower tail only; and whether it was."""
    upper = a > 0
    return tf.where(upper, -b, a), tf.where(upper, -a, b), upper


def _mass(a: tf.Tensor, b: tf.Tensor) -> tf.Tensor:
    """The standard normal's mass in [a, b]."""
    lower, higher, _ = _tails(a, b)
    return _ndtr(higher) - _ndtr(lower)


def _truncated_standard(a: tf.Tensor, b: tf.Tensor, uniform: tf.Tensor) -> tf.Tensor:
    """A standard normal number truncated to [a, b], by the inverse of its distribution."""
    lower, higher, upper = _tails(a, b)
    p_lower, p_higher = _ndtr(lower), _ndtr(higher)
    # Inside the reflected interval; its end where the interval holds no float64 mass.
    at = p_lower + tf.cast(uniform, tf.float64) * (p_higher - p_lower)
    standard = tf.where(
        p_higher > p_lower,
        tf.clip_by_value(tf.math.ndtri(at), lower, higher),
        tf.where(tf.math.is_inf(higher), lower, higher),
    )
    return tf.where(upper, -standard, standard)
