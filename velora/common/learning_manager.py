"""Training callbacks: progress reporting, and early stopping on the training loss or on the
loss of entities held out of training."""

import sys
from collections.abc import Callable
from typing import TextIO

import numpy as np
import tensorflow as tf
from tqdm import tqdm

from velora.config import HeldOutValidation

# The key under which `HeldOutStop` leaves the latest held-out loss in a step's logs.
HELD_OUT_LOSS = "held_out_loss"


class SimpleManager(tf.keras.callbacks.Callback):
    """Reports the loss of each training step and optionally stops a stalled training.

    After every batch it reads `logs[loss_name]` (a number, tensor or array such as a
    [bs, T] loss; its mean is the step's loss), appends it to `history` and advances a
    progress bar of `steps` steps that shows the smoothed loss, the steps done and the
    time left, and the latest held-out loss where a `HeldOutStop` before it in the callbacks
    leaves one in the logs. The smoothed loss is an exponential moving average with weight
    `smoothing` on the past. With `patience` set, training stops once the smoothed loss has
    not fallen by more than `min_delta` below its best for `patience` consecutive steps. With
    `verbose` false nothing is written; the bar goes to `file` (stderr by default).
    """

    def __init__(
        self,
        loss_name: str = "total_loss",
        steps: int | None = None,
        verbose: bool = True,
        patience: int | None = None,
        min_delta: float = 0.0,
        smoothing: float = 0.9,
        file: TextIO | None = None,
    ):
        super().__init__()
        if patience is not None and patience < 1:
            raise ValueError(f"patience must be at least 1 or None, got {patience}")
        if not 0.0 <= smoothing < 1.0:
            raise ValueError(f"smoothing must lie in [0, 1), got {smoothing}")
        self.loss_name = loss_name
        self.steps = steps
        self.verbose = verbose
        self.patience = patience
        self.min_delta = min_delta
        self.smoothing = smoothing
        self.file = file
        self._reset()

    def _reset(self) -> None:
        self.history: list[float] = []
        self.smoothed_loss: float | None = None
        self._best = np.inf
        self._steps_without_improvement = 0
        self._bar = None

    def on_train_begin(self, logs=None):
        self._reset()
        self._bar = tqdm(
            total=self.steps,
            desc="training",
            unit="step",
            file=self.file if self.file is not None else sys.stderr,
            disable=not self.verbose,
        )

    def on_train_batch_end(self, batch, logs=None):
        loss = float(np.mean(np.asarray((logs or {})[self.loss_name])))
        self.history.append(loss)
        self._smooth(loss)
        if self._bar is not None:
            shown = {self.loss_name: f"{self.smoothed_loss:.4g}"}
            if (logs or {}).get(HELD_OUT_LOSS) is not None:
                shown[HELD_OUT_LOSS] = f"{logs[HELD_OUT_LOSS]:.4g}"
            self._bar.set_postfix(shown, refresh=False)
            self._bar.update(1)
        if self._stalled():
            self.model.stop_training = True

    def on_train_end(self, logs=None):
        if self._bar is not None:
            self._bar.close()
            self._bar = None

    def _smooth(self, loss: float) -> None:
        if self.smoothed_loss is None:
            self.smoothed_loss = loss
        else:
            self.smoothed_loss = self.smoothing * self.smoothed_loss + (1 - self.smoothing) * loss

    def _stalled(self) -> bool:
        if self.smoothed_loss < self._best - self.min_delta:
            self._best = self.smoothed_loss
            self._steps_without_improvement = 0
            return False
        self._steps_without_improvement += 1
        return self.patience is not None and self._steps_without_improvement >= self.patience


class HeldOutStop(tf.keras.callbacks.Callback):
    """Stops training when the loss of entities held out of it stops improving, and puts
    back the weights of its best measurement.

    `held_out_loss` measures that loss under the model's weights of the moment (see
    `velora.common.held_out.HeldOutLoss`). It is measured before the first step, every
    `validation.every` steps and after the last; training stops once `validation.patience`
    measurements in a row bring no new best (lower by more than `validation.min_delta`), but
    not before `validation.min_steps`; with `validation.settle_steps`, it first goes back to the
    weights of the best measurement and trains that many more steps while the optimiser's step
    size falls evenly to 0. At the end the trainable weights of the best measurement are put
    back, where and why training stopped is written into `validation` and, with `verbose`,
    said in one line on `file` (stderr by default). The latest measurement goes into every
    step's logs as "held_out_loss".
    """

    def __init__(
        self,
        held_out_loss: Callable[[], float],
        validation: HeldOutValidation,
        verbose: bool = True,
        file: TextIO | None = None,
    ):
        super().__init__()
        self.held_out_loss = held_out_loss
        self.validation = validation
        self.verbose = verbose
        self.file = file

    def on_train_begin(self, logs=None):
        self.step = 0
        self.latest: float | None = None
        self.best = np.inf
        self._best_weights: list[np.ndarray] | None = None
        self._measurements_since_best = 0
        self._ran_out_of_patience = False
        self._settled_from: int | None = None
        self._step_size = tf.Variable(1.0, trainable=False, name="step_size_share")
        self._scale_step_size()
        self._measure()

    def on_train_batch_end(self, batch, logs=None):
        self.step += 1
        if self._settled_from is not None:
            settled = (self.step - self._settled_from) / self.validation.settle_steps
            self._step_size.assign(max(0.0, 1.0 - settled))
        if self.step % self.validation.every == 0:
            self._measure()
            if self._settled_from is None and self._out_of_patience():
                self._ran_out_of_patience = True
                if self.validation.settle_steps:
                    self._put_back_best_weights()
                    self._settled_from = self.step
                else:
                    self.model.stop_training = True
        if self._settled_from is not None and (
            self.step - self._settled_from >= self.validation.settle_steps
        ):
            self.model.stop_training = True
        if logs is not None:
            logs[HELD_OUT_LOSS] = self.latest

    def on_train_end(self, logs=None):
        if self.step % self.validation.every:
            self._measure()
        if self._measurements_since_best:
            self._put_back_best_weights()
        # The optimiser's own step size again, for any later training.
        self.model.optimizer._learning_rate = self._unscaled
        self.validation.best_step = self.best_step
        self.validation.best_loss = float(self.best)
        self.validation.stopped_step = self.step
        self.validation.stop_reason = self._stop_reason()
        if self.verbose:
            print(
                f"training: {self.step} steps taken, the weights of step {self.best_step} kept "
                f"(the best loss of {self.validation.held_out} entities held out); "
                f"{self.validation.stop_reason}",
                file=self.file if self.file is not None else sys.stderr,
                flush=True,
            )

    def _scale_step_size(self) -> None:
        """The optimiser's step size times `_step_size`. Keras reads the step size inside the
        traced step, where a variable is read afresh at every step but a Python number would be
        fixed; its own step size (a number, variable or schedule) is put back at the end."""
        self._unscaled = self.model.optimizer._learning_rate
        self.model.optimizer._learning_rate = _ScaledStepSize(self._unscaled, self._step_size)

    def _put_back_best_weights(self) -> None:
        for variable, value in zip(self.model.trainable_variables, self._best_weights, strict=True):
            variable.assign(value)

    def _measure(self) -> None:
        self.latest = float(self.held_out_loss())
        if self.latest < self.best - self.validation.min_delta:
            self.best, self.best_step = self.latest, self.step
            self._best_weights = [v.numpy() for v in self.model.trainable_variables]
            self._measurements_since_best = 0
        else:
            self._measurements_since_best += 1

    def _out_of_patience(self) -> bool:
        return (
            self._measurements_since_best >= self.validation.patience
            and self.step >= self.validation.min_steps
        )

    def _stop_reason(self) -> str:
        if not self._ran_out_of_patience:
            return "the steps asked for were taken"
        patience = self.validation.patience * self.validation.every
        reason = f"the held-out loss had not improved for {patience} steps"
        if self._settled_from is None:
            return reason
        return f"{reason}; the step size then fell to 0 over {self.validation.settle_steps} steps"


class _ScaledStepSize(tf.keras.optimizers.schedules.LearningRateSchedule):
    """A step size (a number, variable or schedule) times a share held in a variable."""

    def __init__(self, step_size, share: tf.Variable):
        self.step_size, self.share = step_size, share

    def __call__(self, step):
        size = self.step_size(step) if callable(self.step_size) else self.step_size
        return tf.cast(size, tf.float32) * self.share

    def get_config(self) -> dict:
        raise NotImplementedError("a step size scaled while training only is never saved")
