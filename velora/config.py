"""Configuration objects: plain attribute holders read by the model, extractors and transformers."""

from dataclasses import dataclass, field


@dataclass
class MetaFactoryConfig:
    """How `MetaExtractor` infers a column's meta from its values.

    Attributes:
        categorical_threshold_log_multiplier: a column with at most this many times
            log(rows) distinct values is categorical.
        parsing_nan_fraction_threshold: text is taken as dates or numbers when at most
            this share of its values fails to parse.
        min_num_unique: a numeric column with at most this many distinct values is always
            categorical.
    """

    categorical_threshold_log_multiplier: float = 2.5
    parsing_nan_fraction_threshold: float = 0.25
    min_num_unique: int = 10


@dataclass
class QuantileTransformerConfig:
    """How `QuantileTransformer` maps a numeric column through its empirical quantiles.

    Attributes:
        n_quantiles: most quantiles estimated from the fitted values (fewer for short columns).
        output_distribution: "normal" or "uniform", the distribution the values are mapped to.
        noise: standard deviation, as a share of the column's standard deviation, of the
            jitter added to the values before their quantiles are estimated; it spreads
            heavily repeated values. 0 disables it.
        max_levels: a column with at most this many distinct values maps back to the nearest
            of them (its grid), not to values in between. 0 disables it.
        spread_ties: a value repeated across several quantiles (a point mass, such as zero
            gaps) maps to a probability drawn uniformly within its share rather than to the
            middle of it, so that the mapped column is as Gaussian as its quantiles allow;
            it still maps back to the value.
    """

    n_quantiles: int = 1000
    output_distribution: str = "normal"
    noise: float = 0.0
    max_levels: int = 0
    spread_ties: bool = False


@dataclass
class StandardScalerConfig:
    """How `StandardScaler` standardises a numeric column.

    Attributes:
        with_mean: subtract the column's mean.
        with_std: divide by the column's standard deviation.
    """

    with_mean: bool = True
    with_std: bool = True


@dataclass
class DateTransformerConfig:
    """How a date column is encoded.

    Attributes:
        continuous_only_dates: encode the date only as a number, without hour, weekday,
            day and month categories.
        quantile: scale the date number with `QuantileTransformer` instead of `StandardScaler`.
        unit: pandas timedelta unit the date number counts (e.g. "days", "hours").
        quantile_transformer_config: used when `quantile` is set.
        standard_scaler_transformer_config: used when `quantile` is not set.
    """

    continuous_only_dates: bool = False
    quantile: bool = False
    unit: str = "days"
    quantile_transformer_config: QuantileTransformerConfig = field(
        default_factory=QuantileTransformerConfig
    )
    standard_scaler_transformer_config: StandardScalerConfig = field(
        default_factory=StandardScalerConfig
    )


@dataclass
class MetaTransformerConfig:
    """How a frame transformer picks the transformers of its columns.

    Attributes:
        continuous_only_dates: encode every date column only as a number.
        date_transformer_config: how date columns are encoded.
        quantile: scale continuous columns with `QuantileTransformer` instead of
            `StandardScaler`. On by default: skewed columns (delays, gaps between events)
            become Gaussian, which the model's Gaussian outputs fit, and decoded values stay
            within the fitted range, so non-negative gaps stay non-negative.
        n_quantiles: most quantiles a `QuantileTransformer` of a continuous column estimates.
        max_levels: a continuous column fitted on at most this many distinct values decodes
            to the nearest of them (see `QuantileTransformerConfig`); values a caller imposes
            are then snapped too. 0 decodes every value as it is.
        spread_ties: a continuous column's point masses map to a spread of probabilities
            (see `QuantileTransformerConfig`).
    """

    continuous_only_dates: bool = False
    date_transformer_config: DateTransformerConfig = field(default_factory=DateTransformerConfig)
    quantile: bool = True
    n_quantiles: int = 1000
    max_levels: int = 0
    spread_ties: bool = False


@dataclass
class ModelBuilderConfig:
    """How `ModelFactory` summarises each column of a frame.

    Attributes:
        quantile_levels: the probabilities at which a continuous column's quantiles are kept.
        integer_counts: columns of whole numbers (an `Integer` meta) are counts, decoded as
            whole numbers within their fitted range; off, they are continuous like any other
            number.
    """

    quantile_levels: tuple[float, ...] = (0.01, 0.05, 0.25, 0.5, 0.75, 0.95, 0.99)
    integer_counts: bool = False


@dataclass
class ValueFactoryConfig:
    """How `ValueExtractor` turns value models into the model's inputs and outputs.

    Attributes:
        dates_as_continuous: a date column is only its number; otherwise also its hour,
            weekday, day and month categories. Leave it None: it then follows the
            `continuous_only_dates` of the frame transformers the values read, which
            `DeepStateConfig` pairs with its own (unpaired, None counts as False). Set, it
            overrides them.
        max_embedding_size: widest embedding of a categorical input; columns with fewer
            categories get one dimension per category.
        continuous_components: Gaussians in the output of every continuous column (numbers,
            dates, gaps); 1 is one Gaussian, more a mixture that can hold a point mass beside
            a spread and heavier tails.
    """

    dates_as_continuous: bool | None = None
    max_embedding_size: int = 16
    continuous_components: int = 1

    def pair_with(self, transformers: "MetaTransformerConfig") -> None:
        """Follow `transformers.continuous_only_dates` while `dates_as_continuous` is None."""
        # Not a field: a copy or a saved configuration is paired again by its owner.
        self._paired_transformers = transformers

    def dates_continuous(self) -> bool:
        """Whether a date column is its number alone, as set or as the paired transformers
        encode dates."""
        if self.dates_as_continuous is not None:
            return bool(self.dates_as_continuous)
        paired = getattr(self, "_paired_transformers", None)
        return bool(paired is not None and paired.continuous_only_dates)


@dataclass
class PrivateTraining:
    """Differentially private training: a bound `epsilon` on how much any one training
    entity (all its events and constants) can change the trained network, with
    probability `delta` of exceeding it.

    Each step draws every training entity with probability `batch_size` / entities (Poisson
    sampling, as the accounting assumes), clips each entity's gradient to the L2 norm
    `clip_norm`, sums them, adds Gaussian noise of standard deviation `noise_multiplier` x
    `clip_norm`, and divides by `batch_size`. Training calibrates the noise to `epsilon`
    and fills in the fields below `clip_norm`; a model file keeps them.

    The guarantee covers the network weights only: the model must be built from a public
    frame (`velora.tables.PublicSchema.frame`), whose encoders, value models and lengths
    it keeps, and nothing else that keeps training entities' values may be on
    (`id_codes_from_training`, `lengths_from_training`, `lengths_follow_id_codes`,
    `windows`). The count of training entities is taken as public, and so are the losses
    that training shows.

    Attributes:
        epsilon: the privacy budget asked for, per entity; more than 0 and finite.
        delta: the chance of exceeding it; None gives 1 / (10 x training entities), below
            one in the number of entities as it must be.
        clip_norm: the largest L2 norm of one entity's gradient.
        noise_multiplier: the noise's standard deviation per unit of `clip_norm`.
        sample_rate: the chance that an entity is in a step's batch.
        steps: the steps the budget is for; after training, the steps taken.
        epsilon_spent: the budget the steps taken spent, recomputed after training.
    """

    epsilon: float
    delta: float | None = None
    clip_norm: float = 1.0
    noise_multiplier: float | None = None
    sample_rate: float | None = None
    steps: int | None = None
    epsilon_spent: float | None = None

    def __post_init__(self) -> None:
        if not 0 < self.epsilon < float("inf"):
            raise ValueError(
                f"PrivateTraining: epsilon must be more than 0 and finite, not {self.epsilon}; "
                "for training without privacy leave DeepStateConfig.private None."
            )
        if self.delta is not None and not 0 < self.delta < 1:
            raise ValueError(
                f"PrivateTraining: delta must lie between 0 and 1, not {self.delta}; leave it "
                "None for 1 / (10 x training entities)."
            )
        if not 0 < self.clip_norm < float("inf"):
            raise ValueError(
                f"PrivateTraining: clip_norm must be more than 0 and finite, not {self.clip_norm}."
            )


@dataclass
class HeldOutValidation:
    """Training that stops on entities it never trains on: a share of the training entities
    is held out of every gradient step, their loss is measured as training goes, training
    stops once it has not improved for a while, and the weights of its best measurement are
    put back.

    The loss measured is each held-out entity's negative evidence bound (its losses summed
    over its steps, the weight penalty left out), averaged over the held-out entities.

    Attributes:
        share: the share of the training entities held out, rounded, then kept within
            `min_entities` and `max_entities`.
        min_entities: the fewest entities held out; a table with fewer than twice as many
            trains on every entity, without stopping early.
        max_entities: the most entities held out, which bounds the time a measurement takes.
        every: training steps between two measurements.
        patience: measurements in a row without a new best after which training stops.
        min_delta: how far below the best a measurement must fall to count as a new best.
        min_steps: steps before which training never stops.
        settle_steps: once out of patience, training goes back to the weights of the best
            measurement and goes on for these steps while its step size falls evenly to 0,
            so that it ends settled rather than where the steps were large; 0 stops at once.
        seed: which entities are held out.
        held_out: after training, the entities held out (0 where there were too few).
        best_step: after training, the step of the best measurement, whose weights the model
            keeps.
        best_loss: after training, the best held-out loss.
        stopped_step: after training, the steps taken.
        stop_reason: after training, why it stopped, in words.
    """

    share: float = 0.1
    min_entities: int = 8
    max_entities: int = 256
    every: int = 50
    patience: int = 8
    min_delta: float = 0.0
    min_steps: int = 0
    settle_steps: int = 0
    seed: int = 0
    held_out: int | None = None
    best_step: int | None = None
    best_loss: float | None = None
    stopped_step: int | None = None
    stop_reason: str | None = None

    def __post_init__(self) -> None:
        if not 0 < self.share < 1:
            raise ValueError(
                f"HeldOutValidation: share must lie between 0 and 1, not {self.share}."
            )
        for name in ("min_entities", "max_entities", "every", "patience"):
            if getattr(self, name) < 1:
                raise ValueError(
                    f"HeldOutValidation: {name} must be at least 1, not {getattr(self, name)}."
                )
        if self.min_entities > self.max_entities:
            raise ValueError(
                f"HeldOutValidation: min_entities {self.min_entities} exceeds max_entities "
                f"{self.max_entities}."
            )

    def entities_held_out(self, entities: int) -> int:
        """How many of `entities` entities are held out: 0 where too few would be left."""
        count = min(max(round(self.share * entities), self.min_entities), self.max_entities)
        return count if entities >= 2 * count else 0


@dataclass
class DeepStateConfig:
    """Settings of the deep state-space model, sized by default for a small CPU machine.

    Attributes:
        codes: number of clusters a sampled column's values are grouped into.
        capacity: width of every hidden layer and recurrent state.
        dropout_rate: probability that a whole time step of the transition input is dropped.
        latent_size: width of the latent state and of the entity's id code.
        regularization_weight: factor of the L2 penalty on the penalised weights.
        max_time_steps: time steps per entity; longer entities are cut, shorter ones padded.
        batch_size: entities per training batch.
        learning_rate: step size of the Adam optimiser.
        clipnorm: largest gradient norm the optimiser applies.
        low_memory: transform frames with one worker instead of several.
        shuffle: shuffle the entities between training batches.
        learn_entity_end: learn, at every time step, whether the entity has ended (the filler
            rows after its last event say where), and end a synthetic entity where the model
            draws its end. Off, every synthetic entity has as many events as asked for.
        stop_at_entity_end: with `learn_entity_end`, `synthesize(n)` ends the entity where
            the model draws its end (n events at most); False gives exactly n. Read on every
            call, so it may be changed after training.
        emission_reads_state: the emission network reads the transition's recurrent state
            beside the latent state, so each output sees the entity's history directly and
            not only through the noisy latent draw. Off, it reads the latent state alone.
        kl_free_bits: nats per time step of divergence of the posterior from the prior that
            are not penalised (the loss counts at least this much), which keeps the posterior
            from collapsing onto the prior. 0 counts the divergence as it is.
        id_kl_free_bits: the same for the id code, in nats per entity: room for the id code
            to carry the entity's constant attributes, which the recurrence then sees.
            Drawing random codes from the training entities (`id_codes_from_training`) suits
            it, since the id posteriors then stray from the prior.
        prior_reconstruction_weight: weight of a second reconstruction of the time series,
            from latent states drawn from the prior (as generation draws them) instead of the
            posterior; it adds the loss "prior_reconstruction_loss". 0 leaves it out.
        id_codes_from_training: after training, keep the id posterior of every training
            entity, and draw a random entity's id code from the posterior of a training
            entity chosen at random instead of from the standard normal prior.
        id_code_bandwidth: with `id_codes_from_training`, a random code is drawn from a
            training entity's posterior widened by this share of the training codes' own
            standard deviation (per dimension), so that synthetic entities spread between the
            training entities rather than repeat one. 0 draws from the posterior as it is.
        outputs_as_fed_back: generation returns, for every step, the event it decoded and
            fed back to the recurrence (in output layout, certain), so that decoding the
            returned outputs gives the events that later steps were conditioned on. Off, it
            returns the emission's draw, which decoding samples afresh, so that consecutive
            events come out nearly independent of each other.
        windows: train on every event of entities longer than `max_time_steps`, in windows
            of `max_time_steps` steps, each window after an entity's first opening with
            `window_burn_in` events counted in the window before, which bring the recurrent
            state up to speed and count in no loss (the entity's id and constants count in
            its first window only); sampling then generates entities as long as the longest
            training entity. Off, training sees each entity's first `max_time_steps` events.
        window_burn_in: events at the start of every window but an entity's first that only
            lead up to the rest (at most `max_time_steps` - 1).
        carry_window_state: with `windows`, every window after an entity's first starts from
            the recurrent state its predecessor ended in when it was last trained (the
            initial network's until then), as generation carries its state on, instead of
            a fresh one; windows then abut and `window_burn_in` is not used. The states
            (windows x 2 x `capacity` floats) are kept while training only.
        lengths_from_training: `sample` draws every entity's length from the training
            entities' lengths even where the model learned where entities end, which
            counting a thousand steps ahead does poorly; read on every call. The lengths then
            do not follow the entity's attributes.
        lengths_follow_id_codes: with `id_codes_from_training`, where lengths come from the
            training entities (`lengths_from_training`, or no learned end), each entity takes
            the length of the training entity whose id posterior its code was drawn from, so
            that its length goes with its start and constants (an entity that starts late in
            a table cut at its last date is short); read on every call.
        private: train with differential privacy per entity (`PrivateTraining`); None, the
            default, trains as usual.
        validation: hold some training entities out of the gradient steps and stop training
            when their loss stops improving, keeping the best weights (`HeldOutValidation`,
            which training fills with where and why it stopped); None, the default, trains
            on every entity for every step asked.
        meta_factory_config: how column metas are inferred.
        model_builder_config: how the value models summarise columns.
        value_factory_config: how value groups encode and decode columns.
        meta_transformer_config: how frame transformers encode columns; its
            `continuous_only_dates` also decides the value groups' `dates_as_continuous`.
    """

    codes: int = 50
    capacity: int = 64
    dropout_rate: float = 0.1
    latent_size: int = 16
    regularization_weight: float = 1e-4
    max_time_steps: int = 20
    batch_size: int = 32
    learning_rate: float = 1e-3
    clipnorm: float = 1.0
    low_memory: bool = False
    shuffle: bool = True
    learn_entity_end: bool = False
    stop_at_entity_end: bool = True
    emission_reads_state: bool = False
    kl_free_bits: float = 0.0
    id_kl_free_bits: float = 0.0
    prior_reconstruction_weight: float = 0.0
    id_codes_from_training: bool = False
    id_code_bandwidth: float = 0.0
    outputs_as_fed_back: bool = False
    windows: bool = False
    window_burn_in: int = 4
    carry_window_state: bool = False
    lengths_from_training: bool = False
    lengths_follow_id_codes: bool = False
    private: PrivateTraining | None = None
    validation: HeldOutValidation | None = None
    meta_factory_config: MetaFactoryConfig = field(default_factory=MetaFactoryConfig)
    model_builder_config: ModelBuilderConfig = field(default_factory=ModelBuilderConfig)
    value_factory_config: ValueFactoryConfig = field(default_factory=ValueFactoryConfig)
    meta_transformer_config: MetaTransformerConfig = field(default_factory=MetaTransformerConfig)

    def __post_init__(self) -> None:
        nested = self._date_configs()
        if nested is not None and nested[0].dates_as_continuous not in (
            None,
            nested[1].continuous_only_dates,
        ):
            raise ValueError(
                "DeepStateConfig: value_factory_config.dates_as_continuous is "
                f"{nested[0].dates_as_continuous} but meta_transformer_config."
                f"continuous_only_dates is {nested[1].continuous_only_dates}. Set only "
                "meta_transformer_config.continuous_only_dates; the value groups follow it."
            )

    def __setattr__(self, name: str, value: object) -> None:
        super().__setattr__(name, value)
        # Which columns a date becomes is one decision: the transformers make the columns
        # that the value groups read, so the value groups follow the transformers, also
        # when either nested configuration is replaced.
        if name not in ("value_factory_config", "meta_transformer_config"):
            return
        nested = self._date_configs()
        if nested is not None:
            nested[0].pair_with(nested[1])

    def _date_configs(self) -> "tuple[ValueFactoryConfig, MetaTransformerConfig] | None":
        values = getattr(self, "value_factory_config", None)
        transformers = getattr(self, "meta_transformer_config", None)
        if isinstance(values, ValueFactoryConfig) and isinstance(
            transformers, MetaTransformerConfig
        ):
            return values, transformers
        return None
