"""A synthesizer fitted on a table, and synthetic entities in that table's layout."""

import dataclasses
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd
from tqdm import tqdm

from velora.common.event_rules import EventRule, rule_from_plain
from velora.tables.errors import TableError, warn
from velora.tables.precision import NumberGrid
from velora.tables.recipe import longest_entity, train_synthesizer
from velora.tables.roles import TableRoles, roles_columns
from velora.tables.rules_file import (
    check_rules_for,
    in_model_terms,
    left_to_the_table,
    resolved_in,
)
from velora.tables.schema import PublicSchema
from velora.tables.times import TimeCodec, is_numeric_column

if TYPE_CHECKING:
    from velora.complex.episode_forge import EventSynthesizer
    from velora.config import PrivateTraining
    from velora.streaming import ParquetEvents


DEFAULT_ENTITIES = 100

# Where a model file keeps the table's layout among its extra data.
LAYOUT_KEY = "command_line"

# Entities sampled together: memory grows with it, time per entity falls.
SAMPLE_CHUNK = 1024


@dataclass
class FittedTable:
    """A synthesizer trained on a table, and what it needs to write entities in its layout.

    Attributes:
        synthesizer: the trained `EventSynthesizer`.
        roles: the table's column roles.
        codec: how the table's times were turned into date-times, and back.
        columns: the table's columns that the synthetic tables have, in its order.
        grids: the precision of each numeric column whose values lie on a grid (decimals or
            a coarser step), at which synthetic values are written.
        rules: the rules across events (`velora.rules`) given when it was fitted, which its
            samples and continuations keep unless told otherwise; gaps in the table's terms.
    """

    synthesizer: "EventSynthesizer"
    roles: TableRoles
    codec: "TimeCodec"
    columns: list[str]
    grids: dict[str, NumberGrid] = field(default_factory=dict)
    rules: list[EventRule] = field(default_factory=list)

    def to_plain(self) -> dict:
        """What a model file keeps beside the synthesizer for the command line."""
        return layout_of(self.roles, self.codec, self.columns, self.grids, self.rules)

    def model_rules(self, rules: "list[EventRule] | None" = None) -> list[EventRule] | None:
        """`rules` (by default the fitted ones) as the synthesizer keeps them: gaps of a
        table of numeric times in the synthesizer's seconds. None for none."""
        rules = self.rules if rules is None else rules
        return in_model_terms(rules, self.codec.is_numeric) or None

    @classmethod
    def load(cls, path: str | Path) -> "FittedTable":
        """The fitted table saved to a model file by `fit`; raises `TableError`."""
        from velora.complex.episode_forge import EventSynthesizer
        from velora.saving.model_file import ModelFileError, load_with_extra

        not_fitted = TableError(
            f"'{path}' was not saved by 'python -m velora fit': it holds no table layout"
        )
        try:
            fitted = cls.from_extra(*load_with_extra(EventSynthesizer, path))
        except ModelFileError as error:
            raise TableError(str(error)) from None
        except (KeyError, TypeError, ValueError):
            raise not_fitted from None
        if fitted is None:
            raise not_fitted
        return fitted

    @classmethod
    def from_extra(cls, synthesizer: "EventSynthesizer", extra: Any) -> "FittedTable | None":
        """The synthesizer with the layout kept in its model file's extra data by `save`;
        None where the file holds none (it was saved by `EventSynthesizer.save`)."""
        if not isinstance(extra, dict) or LAYOUT_KEY not in extra:
            return None
        layout = extra[LAYOUT_KEY]
        roles = TableRoles(**layout["roles"])
        # Files saved before grids were learned have none: their numbers come back exact.
        grids = {col: NumberGrid.from_plain(grid) for col, grid in layout.get("grids", {}).items()}
        codec = TimeCodec.from_plain(layout["codec"])
        # Files saved before rules were kept have none.
        rules = [rule_from_plain(plain) for plain in layout.get("rules", [])]
        return cls(synthesizer, roles, codec, layout["columns"], grids, rules)

    def in_layout(
        self,
        chunks: Iterator[pd.DataFrame],
        *,
        exact_numbers: bool = False,
        beyond_time_range: bool = False,
    ) -> Iterator[pd.DataFrame]:
        """Synthetic chunks with the table's times and columns, numbers at the real
        columns' precision unless `exact_numbers`, and no event after the real table's last
        time (give or take half a typical gap: `TimeCodec.latest`) unless
        `beyond_time_range`: the real table is cut there, so synthetic entities are too.
        Times go onto the real table's calendar, if it has one, where they lie on it."""
        time_col = self.roles.time_col
        for chunk in chunks:
            if not beyond_time_range:
                chunk = chunk[self.codec.within_range(chunk[time_col])].reset_index(drop=True)
            chunk[time_col] = self.codec.decode(chunk[time_col])
            if not exact_numbers:
                for col, grid in self.grids.items():
                    if col in chunk.columns:
                        chunk[col] = grid.apply(chunk[col])
            yield chunk[[col for col in self.columns if col in chunk.columns]]

    def save(self, path: str | Path) -> Path:
        from velora.saving.model_file import save

        return save(self.synthesizer, path, extra={LAYOUT_KEY: self.to_plain()})


@dataclass
class PreparedTable:
    """A table ready to train on: its events as the synthesizer learns them, and the layout
    a `FittedTable` keeps of it.

    Attributes:
        events: the role columns, times as date-times: a frame, or Parquet files read a
            chunk of whole entities at a time (`velora.tables.streamed`).
        roles, codec, columns, grids, rules: as for `FittedTable`.
        longest: the events of the longest entity.
        public: for private training, the made-up entities of the table's public schema
            (times as date-times), which the model is built from and the codec, grids and
            `longest` come from; None otherwise.
    """

    events: "pd.DataFrame | ParquetEvents"
    roles: TableRoles
    codec: TimeCodec
    columns: list[str]
    grids: dict[str, NumberGrid]
    longest: int
    rules: list[EventRule] = field(default_factory=list)
    public: pd.DataFrame | None = None

    def with_rules(self, rules: list[EventRule]) -> "PreparedTable":
        """The table with rules across events for its model to keep; `TableError` for a rule
        that names a column that is not an event column, or (for a table in memory) a value
        the column never holds."""
        table = self.events if isinstance(self.events, pd.DataFrame) else None
        if self.public is not None:
            _check_rules_keep_nothing(rules)
        check_rules_for(rules, self.roles, table)
        rules = resolved_in(rules, self.roles, table)
        in_model_terms(rules, self.codec.is_numeric)  # refuses gaps in the wrong terms now
        return dataclasses.replace(self, rules=rules)

    def fit(
        self, *, steps: int, seed: int = 0, privacy: "PrivateTraining | None" = None
    ) -> FittedTable:
        """Train an `EventSynthesizer` on the table by the command line's recipe
        (`velora.tables.recipe`); with `privacy`, privately (the table must have been
        prepared by `prepare_private_table`)."""
        if privacy is not None and self.public is None:
            raise TableError(
                "private training builds its model from a public schema; prepare the table "
                "with prepare_private_table(table, roles, schema)"
            )
        synthesizer = train_synthesizer(
            self.events,
            self.roles,
            steps=steps,
            seed=seed,
            longest=self.longest,
            public=self.public,
            privacy=privacy,
        )
        fitted = FittedTable(
            synthesizer, self.roles, self.codec, self.columns, self.grids, self.rules
        )
        if self.rules:
            # Values the model holds differently than the table shows are refused now, not
            # at the first sample.
            try:
                synthesizer.sample(0, rules=fitted.model_rules())
            except ValueError as error:
                raise TableError(str(error).removeprefix("EventSynthesizer.sample: ")) from None
        return fitted

    def model_file_extra(self) -> dict:
        """The extra data a model file of this table keeps beside the synthesizer, as
        `FittedTable.save` writes it and `FittedTable.load` reads it."""
        return {LAYOUT_KEY: layout_of(self.roles, self.codec, self.columns, self.grids, self.rules)}


def layout_of(
    roles: TableRoles,
    codec: TimeCodec,
    columns: list[str],
    grids: dict[str, NumberGrid],
    rules: list[EventRule],
) -> dict:
    """A table's layout as plain data (see `velora.saving.plain_data`)."""
    return {
        "roles": dataclasses.asdict(roles),
        "codec": codec.to_plain(),
        "columns": columns,
        "grids": {col: grid.to_plain() for col, grid in grids.items()},
        "rules": [rule.to_plain() for rule in rules],
    }


def prepare_private_table(
    real: pd.DataFrame, roles: TableRoles, schema: PublicSchema
) -> PreparedTable:
    """A real table in memory, ready for private training: its role columns with the times
    as date-times, and the layout of the entities its public schema makes up, so that
    nothing of the layout is read from the table. `TableError` where the schema does not
    describe the table, and for exogenous columns, which sampling takes from real entities."""
    if roles.exog_cols or roles.sample_cols:
        raise TableError(
            "exogenous and sample columns take their values from real entities, which "
            "private training cannot cover; make them event or constant columns"
        )
    schema.check(real, roles)
    public = schema.frame(roles)
    if pd.api.types.is_datetime64_any_dtype(real[roles.time_col].dtype):
        public[roles.time_col] = pd.to_datetime(public[roles.time_col])
    codec = TimeCodec(public[roles.time_col], public[roles.id_col])
    public = codec.encode(public)
    table = codec.encode_other(real[roles_columns(roles)])
    # Ids are numbered like the made-up entities', which the encoders know.
    table[roles.id_col] = pd.factorize(table[roles.id_col])[0]
    columns = [col for col in real.columns if col in table]
    grids = number_grids(public, roles)
    return PreparedTable(table, roles, codec, columns, grids, schema.max_events, public=public)


def _check_rules_keep_nothing(rules: list[EventRule]) -> None:
    open_ended = left_to_the_table(rules)
    if open_ended:
        raise TableError(
            f"{open_ended[0].name} takes its transitions from the training table, which a private "
            "model does not keep; list them in the rules file"
        )


def prepare_table(real: pd.DataFrame, roles: TableRoles) -> PreparedTable:
    """A real table in memory, ready to train on: its role columns with the times as
    date-times, and its layout."""
    codec = TimeCodec(real[roles.time_col], real[roles.id_col])
    table = codec.encode(real[roles_columns(roles)])
    columns = [col for col in real.columns if col in table]
    grids = number_grids(table, roles)
    return PreparedTable(table, roles, codec, columns, grids, longest_entity(table, roles))


def fit_table(
    real: pd.DataFrame,
    roles: TableRoles,
    *,
    steps: int,
    seed: int = 0,
    rules: "list[EventRule] | None" = None,
    privacy: "PrivateTraining | None" = None,
    schema: PublicSchema | None = None,
) -> FittedTable:
    """Train an `EventSynthesizer` on the columns of a real table named in `roles`.

    Parameters
    ----------
    real : pd.DataFrame
        The table, one row per event; its times may be date-times, date text or numbers.
    roles : TableRoles
        What each column is; columns in no role are left out.
    steps : int
        Training steps, each a batch of entities.
    seed : int
        Seeds TensorFlow, NumPy and Python before training.
    rules : list of EventRule, optional
        Rules across events (`velora.rules`) that its samples and continuations keep by
        default, saved with it; gaps in the table's terms (a number for numeric times).
    privacy : PrivateTraining, optional
        Train with differential privacy per entity (`velora.config.PrivateTraining`); the
        model is then built from `schema`, and keeps the budget spent in its configuration.
    schema : PublicSchema, optional
        The table's public categories, ranges and times, which private training needs.

    Returns
    -------
    FittedTable
        The trained synthesizer with the table's layout, to sample from or `save`.
    """
    if privacy is None:
        prepared = prepare_table(real, roles)
    elif schema is None:
        raise TableError(
            "private training takes every column's categories or range from a public "
            "schema; give one (velora.tables.PublicSchema, or --schema FILE)"
        )
    else:
        prepared = prepare_private_table(real, roles, schema)
    return prepared.with_rules(rules or []).fit(steps=steps, seed=seed, privacy=privacy)


def number_grids(table: pd.DataFrame, roles: TableRoles) -> dict[str, NumberGrid]:
    """The grid of every numeric event, constant and exogenous column that lies on one."""
    grids = {col: NumberGrid.of(table[col]) for col in numeric_columns(table, roles)}
    return {col: grid for col, grid in grids.items() if grid is not None}


def numeric_columns(table: pd.DataFrame, roles: TableRoles) -> list[str]:
    """The event, constant and exogenous columns of numbers, each once: those with grids."""
    named = dict.fromkeys([*roles.event_cols, *roles.const_cols, *roles.exog_cols])
    return [col for col in named if is_numeric_column(table[col])]


def sample_tables(
    fitted: FittedTable,
    *,
    entities: int,
    seed: int = 0,
    events_per_entity: int | None = None,
    donors: pd.DataFrame | None = None,
    constants: pd.DataFrame | None = None,
    chunk_size: int = SAMPLE_CHUNK,
    exact_numbers: bool = False,
    beyond_time_range: bool = False,
    rules: "list[EventRule] | None" = None,
) -> Iterator[pd.DataFrame]:
    """Synthetic entities in the real table's layout, one frame per chunk.

    Parameters
    ----------
    fitted : FittedTable
        The trained synthesizer and the table's layout.
    entities : int
        How many entities to draw.
    seed : int
        Each entity's draws derive from the seed and its number alone.
    events_per_entity : int, optional
        Events of every entity; by default each ends where the model draws its end.
    donors : pd.DataFrame, optional
        A table to take the exogenous columns from, a random donor entity per synthetic
        one; required when the model has exogenous columns.
    constants : pd.DataFrame, optional
        One row per entity of constant columns, each entity drawn given its row.
    chunk_size : int
        Entities drawn together.
    exact_numbers : bool
        Write numbers as the model draws them; by default each numeric column is written at
        the precision of the real one (its decimals, or the coarser step its values lie on).
    beyond_time_range : bool
        Keep events after the real table's last time; by default entities end there (give
        or take half the median gap between events), as the real ones were cut there.
    rules : list of EventRule, optional
        Rules across events that every entity keeps (`velora.rules`); by default those the
        model was fitted with, and none for an empty list.

    Returns
    -------
    Iterator[pd.DataFrame]
        One frame per chunk, ids `synthetic-0001`, `synthetic-0002`, ... across chunks.

    Raises
    ------
    TableError
        The request cannot be met (no donors for exogenous columns, unknown constants).
    """
    roles = fitted.roles
    lengths = None if events_per_entity is None else [events_per_entity] * entities
    exogenous = None
    if roles.exog_cols:
        if donors is None:
            raise TableError("the model has exogenous columns: give a table to take them from")
        steps = events_per_entity or fitted.synthesizer.max_time_steps
        exogenous = _donated_rows(donors, roles, entities, seed, steps)
    try:
        chunks = fitted.synthesizer.sample_chunks(
            entities,
            seed=seed,
            df_const=constants,
            lengths=lengths,
            df_exogenous=exogenous,
            chunk_size=chunk_size,
            rules=fitted.model_rules(rules),
        )
    except ValueError as error:  # the request is checked before any entity is drawn
        raise TableError(str(error).removeprefix("EventSynthesizer.sample: ")) from None
    if entities == 0:
        chunks = iter([fitted.synthesizer.sample(0, df_exogenous=exogenous)])
    return fitted.in_layout(
        chunks, exact_numbers=exact_numbers, beyond_time_range=beyond_time_range
    )


def _donated_rows(
    donors: pd.DataFrame, roles: TableRoles, entities: int, seed: int, n: int
) -> list[pd.DataFrame]:
    """For each synthetic entity the exogenous rows of a real entity drawn at random,
    repeated in order to n rows, as many as it may have events."""
    by_entity = donors.groupby(roles.id_col, sort=False)
    chosen = np.random.default_rng(seed).choice(list(by_entity.groups), size=entities)
    rows = {donor: by_entity.get_group(donor)[roles.exog_cols] for donor in set(chosen)}
    return [_cycled(rows[donor], n) for donor in chosen]


def _cycled(rows: pd.DataFrame, n: int) -> pd.DataFrame:
    """n rows, repeating the given ones in order as often as needed."""
    return rows.iloc[np.arange(n) % len(rows)].reset_index(drop=True)


def warn_of_timeless(synthetic: pd.DataFrame, roles: TableRoles) -> None:
    """Warn of synthetic entities without any time: the model drew no start for them."""
    entities = synthetic.groupby(roles.id_col, sort=False)[roles.time_col]
    timeless = int((entities.count() == 0).sum())
    if timeless:
        warn(
            f"{timeless} of {entities.ngroups} synthetic entities have no times: the model "
            "drew no start time for them; train longer (--steps)"
        )


def synthesize_like(
    real: pd.DataFrame,
    roles: TableRoles,
    *,
    entities: int,
    steps: int,
    events_per_entity: int | None = None,
    seed: int = 0,
) -> pd.DataFrame:
    """Train an `EventSynthesizer` on a real table and synthesise entities in its layout.

    Parameters
    ----------
    real : pd.DataFrame
        The table, one row per event.
    roles : TableRoles
        What each column is; only the columns named are learned and written.
    entities, events_per_entity, seed
        As for `sample_tables`.
    steps : int
        Training steps.

    Returns
    -------
    pd.DataFrame
        The synthetic entities, one frame.
    """
    fitted = fit_table(real, roles, steps=steps, seed=seed)
    return sample_table(
        fitted, entities=entities, seed=seed, events_per_entity=events_per_entity, donors=real
    )


def sample_table(fitted: FittedTable, *, progress: bool = False, **options) -> pd.DataFrame:
    """The entities of `sample_tables` as one frame.

    Parameters
    ----------
    fitted : FittedTable
        The trained synthesizer and the table's layout.
    progress : bool
        Show a progress bar counting entities.
    **options
        The options of `sample_tables`; `entities` is required.

    Returns
    -------
    pd.DataFrame
        The synthetic entities in the real table's layout.
    """
    chunks = sample_tables(fitted, **options)
    counted = with_progress(chunks, options["entities"], fitted.roles, shown=progress)
    return pd.concat(list(counted), ignore_index=True)


def with_progress(
    chunks: Iterator[pd.DataFrame], total: int, roles: TableRoles, *, shown: bool = True
) -> Iterator[pd.DataFrame]:
    """The chunks, counted in entities on a progress bar, with a warning for entities
    without times."""
    with tqdm(total=total, unit="entities", desc="sampling", disable=not shown) as bar:
        for chunk in chunks:
            warn_of_timeless(chunk, roles)
            bar.update(chunk[roles.id_col].nunique())
            yield chunk
