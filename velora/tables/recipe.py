"""The training settings of the command line: the model options on, sized to the table."""

import dataclasses
from typing import TYPE_CHECKING, Any

import pandas as pd

from velora.streaming import is_stream
from velora.tables.errors import TableError
from velora.tables.roles import TableRoles

if TYPE_CHECKING:
    from velora.complex.episode_forge import EventSynthesizer
    from velora.config import DeepStateConfig, HeldOutValidation, PrivateTraining
    from velora.streaming import ParquetEvents


DEFAULT_STEPS = 2500

# The training step size, and the share of it that is left at the last step.
LEARNING_RATE = 3e-3

FINAL_LEARNING_RATE_SHARE = 0.05

# Nats of the id code's divergence from its prior that cost nothing.
ID_KL_FREE_BITS = 3.0

# The share of the training codes' spread by which a random id code strays from the training
# entity it is drawn around.
ID_CODE_BANDWIDTH = 0.3

# Clusters of a sample column's values, fewer where the column has fewer distinct values.
SAMPLE_CLUSTERS = 50

# Entities of each training step, shared equally by the workers of a run on several.
BATCH_SIZE = 16

# Longer entities are cut when training; this bounds the model's unrolled length.
MAX_TIME_STEPS = 100

# Entities expected in each step of private training: the noise on their mean gradient
# shrinks with them, the cost of a step grows.
PRIVATE_BATCH_SIZE = 64

# Measurements of the held-out loss, 50 steps apart, without a new best before training
# settles: long enough not to stop while the samples still grow more realistic.
HELD_OUT_PATIENCE = 16

# Tables of fewer events than this are small: their models learn their entities by heart
# unless held-out entities stop training and whole steps are dropped. Larger ones (storms,
# 15,535 events) showed no such memory and lost realism to held-out stopping.
SMALL_TABLE_EVENTS = 10_000

# The share of the transition's input steps dropped while training a small table.
STEP_DROPOUT = 0.2

# Once entities held out of training stop improving, a 1 / SETTLE_SHARE of the steps asked
# for settles the model from its best weights with a step size falling to 0.
SETTLE_SHARE = 5

# Gaussians in the output of each continuous column, and whether a point mass spreads over
# its share of the scaled column.
CONTINUOUS_COMPONENTS = 3
SPREAD_TIES = True


def trains_on_windows(longest: int) -> bool:
    """Whether a table whose longest entity has `longest` events trains in windows: where it is
    longer than the unrolled length, so that every event teaches the model, not only each
    entity's first `MAX_TIME_STEPS`."""
    return bool(longest > MAX_TIME_STEPS)


def train_synthesizer(
    table: "pd.DataFrame | ParquetEvents",
    roles: TableRoles,
    *,
    steps: int,
    seed: int,
    longest: int | None = None,
    public: pd.DataFrame | None = None,
    privacy: "PrivateTraining | None" = None,
) -> "EventSynthesizer":
    """An `EventSynthesizer` trained on a table whose time column holds date-times: a frame,
    or Parquet files read a chunk of whole entities at a time (`velora.streaming`), whose
    model is built, and whose encoders and clusters are fitted, on their `sample_frame()`.

    It learns where entities end, which is where `sample` ends them unless told their lengths
    (for tables of entities longer than `MAX_TIME_STEPS`, which train in windows, `sample`
    draws the real entities' lengths instead). `longest` is the events of the table's longest
    entity, counted from a frame where not given; files must give it, since their sample is
    not the whole table.

    With `privacy`, training is differentially private per entity, and the model is built
    from `public`, a frame of made-up entities (`velora.tables.PublicSchema.frame`), instead
    of the table; whatever keeps training entities' values is off.
    """
    import tensorflow as tf  # loaded only when training: it takes seconds

    from velora.complex.episode_forge import EventSynthesizer

    tf.keras.utils.set_random_seed(seed)
    frame = model_frame(table) if public is None else public
    if longest is None:
        if is_stream(table):
            raise ValueError(
                "train_synthesizer: the sample of files is not the whole table; give longest, "
                "the events of its longest entity"
            )
        longest = longest_entity(table, roles)
    events = None if is_stream(table) else len(table)
    config = synthesizer_config(frame, roles, steps=steps, longest=longest, events=events)
    if privacy is not None:
        config = private_config(config, privacy, entities=table[roles.id_col].nunique())
    synthesizer = EventSynthesizer(frame, config=config, **synthesizer_arguments(roles))
    synthesizer.learn(table, epochs=1, steps_per_epoch=steps)
    return synthesizer


def is_small(events: int | None) -> bool:
    """Whether a table of `events` events (None: uncounted) is small enough for its model
    to learn its entities by heart."""
    return events is not None and events < SMALL_TABLE_EVENTS


def step_dropout(events: int | None) -> float:
    """The step dropout of the recipe for a table of `events` events."""
    return STEP_DROPOUT if is_small(events) else 0.0


def held_out_validation(events: int | None, steps: int) -> "HeldOutValidation | None":
    """Training stopped on held-out entities, for a small table of `events` events trained
    for at most `steps` steps; None for larger tables."""
    from velora.config import HeldOutValidation

    if not is_small(events):
        return None
    return HeldOutValidation(patience=HELD_OUT_PATIENCE, settle_steps=max(1, steps // SETTLE_SHARE))


def model_frame(table: "pd.DataFrame | ParquetEvents") -> pd.DataFrame:
    """The frame a model of `table` is built from: the table, or the sample of its files."""
    return table.sample_frame() if is_stream(table) else table


def longest_entity(table: pd.DataFrame, roles: TableRoles) -> int:
    """The events of the table's longest entity."""
    return int(table.groupby(roles.id_col, sort=False).size().max())


def check_workers(workers: int) -> None:
    """Raise `TableError` unless `workers` can share every training batch equally."""
    if BATCH_SIZE % workers:
        dividers = [n for n in range(1, BATCH_SIZE + 1) if BATCH_SIZE % n == 0]
        raise TableError(
            f"--workers {workers} cannot share the training batch of {BATCH_SIZE} entities "
            f"equally; give --workers {', '.join(map(str, dividers[:-1]))} or {dividers[-1]}"
        )


def synthesizer_arguments(roles: TableRoles) -> dict[str, Any]:
    """The `EventSynthesizer` arguments that name the table's columns."""
    return {
        "id_idx": roles.id_col,
        "time_idx": roles.time_col,
        "event_cols": roles.event_cols,
        "const_cols": roles.const_cols,
        "exog_cols": roles.exog_cols,
        "sample_cols": roles.sample_cols,
    }


def synthesizer_config(
    frame: pd.DataFrame, roles: TableRoles, *, steps: int, longest: int, events: int | None = None
) -> "DeepStateConfig":
    """The model options of the recipe, for `steps` training steps on a table of `events`
    events (None: too many to count, as for files) whose longest entity has `longest` events
    and whose model is built from `frame`."""
    import tensorflow as tf

    from velora.config import (
        DateTransformerConfig,
        DeepStateConfig,
        MetaTransformerConfig,
        ModelBuilderConfig,
        ValueFactoryConfig,
    )

    long_entities = trains_on_windows(longest)
    return DeepStateConfig(
        max_time_steps=int(min(longest, MAX_TIME_STEPS)),
        batch_size=BATCH_SIZE,
        capacity=128,
        # Whole steps of the transition's input dropped keep the recurrence from leaning on
        # any one event of the few entities a small table has; with training stopped on
        # held-out entities it lowered their membership AUC. The step size falls
        # from a large one, which learns a table of a few thousand entities in as many steps,
        # to a small one, which settles its distributions.
        dropout_rate=step_dropout(events),
        learning_rate=tf.keras.optimizers.schedules.CosineDecay(
            LEARNING_RATE, decay_steps=max(1, steps), alpha=FINAL_LEARNING_RATE_SHARE
        ),
        learn_entity_end=True,
        # Entities longer than the unrolled length train on every event, and their lengths
        # come from the real ones, which the end flag would have to count up to.
        windows=long_entities,
        lengths_from_training=long_entities,
        # A length drawn with the entity: a late start in a table cut at its last date
        # comes with the short length of the training entity it was drawn from.
        lengths_follow_id_codes=True,
        emission_reads_state=True,
        outputs_as_fed_back=True,
        # Room for the id code to carry an entity's constants, and random codes drawn like
        # the training entities' own.
        id_kl_free_bits=ID_KL_FREE_BITS,
        id_codes_from_training=True,
        # Random codes spread between the training entities' own, not on top of one.
        id_code_bandwidth=ID_CODE_BANDWIDTH,
        # Whole numbers (wind in knots, minutes of delay) come back whole and in range.
        model_builder_config=ModelBuilderConfig(integer_counts=True),
        # A mixture per number holds a point mass (zero gaps) beside a spread, and the tails.
        value_factory_config=ValueFactoryConfig(continuous_components=CONTINUOUS_COMPONENTS),
        # Start dates stay within the real range, and gaps of a few distinct lengths (yearly
        # panels) keep them; a point mass (zero gaps) spreads over its share of the normal
        # scale, so that the scaled column is Gaussian and its tails where they belong.
        meta_transformer_config=MetaTransformerConfig(
            max_levels=32,
            spread_ties=SPREAD_TIES,
            date_transformer_config=DateTransformerConfig(quantile=True),
        ),
        # k-means needs as many distinct values as clusters: those of the frame it is fitted on.
        codes=min([SAMPLE_CLUSTERS, *(frame[col].nunique() for col in roles.sample_cols)]),
        # A small table's training stops where entities it never sees stop improving, not
        # where it has learned its own by heart; `steps` is the most it takes.
        validation=held_out_validation(events, steps),
    )


def private_config(
    config: "DeepStateConfig", privacy: "PrivateTraining", *, entities: int
) -> "DeepStateConfig":
    """The recipe's options for private training on a table of `entities` entities: larger
    batches, no windows, and nothing that keeps training entities' values (their id codes,
    their lengths); id codes come from their prior, which the id code is then held to."""
    return dataclasses.replace(
        config,
        private=privacy,
        # Stopping on held-out entities would read them outside the accounting.
        validation=None,
        # Without held-out stopping, as the private benchmark measured it.
        dropout_rate=0.0,
        batch_size=min(PRIVATE_BATCH_SIZE, entities),
        windows=False,
        lengths_from_training=False,
        lengths_follow_id_codes=False,
        id_codes_from_training=False,
        id_kl_free_bits=0.0,
    )
