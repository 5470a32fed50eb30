"""Small trained synthesizers, for tests that need a model that has learned a little."""

from collections.abc import Callable

import pandas as pd
import pytest
import tensorflow as tf

from velora.complex.episode_forge import EventSynthesizer
from velora.config import DeepStateConfig


@pytest.fixture(scope="session")
def small_model() -> Callable[..., EventSynthesizer]:
    """`small_model(table, steps, **roles)`: a small synthesizer of the table's "user" entities
    and "time", trained from a fixed seed for `steps` steps."""

    def trained(table: pd.DataFrame, steps: int, **roles) -> EventSynthesizer:
        tf.keras.utils.set_random_seed(0)
        config = DeepStateConfig(
            capacity=32, latent_size=4, max_time_steps=8, batch_size=16, codes=2,
            learning_rate=0.01, learn_entity_end=True,
        )  # fmt: skip
        model = EventSynthesizer(table, "user", "time", config=config, **roles)
        model.learn(table, epochs=1, steps_per_epoch=steps)
        return model

    return trained
