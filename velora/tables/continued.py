"""Real entities of a fitted table continued (`extend_table`) or their missing cells filled
(`impute_table`), read and written in the table's own layout."""

import pandas as pd

from velora.common.event_rules import EventRule
from velora.tables.errors import TableError
from velora.tables.fitted import FittedTable
from velora.tables.spread import spread_factors, widened
from velora.tables.times import is_numeric_column

# The column that numbers each entity's draws, as the synthesizer names it.
DRAW_COLUMN = "draw"


def extend_table(
    fitted: FittedTable,
    history: pd.DataFrame,
    *,
    draws: int = 1,
    horizon: int | None = None,
    seed: int = 0,
    exact_numbers: bool = False,
    calibrate: bool = True,
    progress: bool = False,
    rules: "list[EventRule] | None" = None,
) -> pd.DataFrame:
    """The next events of each entity of `history` (the table's layout), `draws` times, in
    the table's layout with a "draw" column; raises `TableError` for a history the model
    cannot read.

    With `calibrate`, each number's draws are widened or narrowed about their median by the
    factor that gives the model's one-step forecasts of the history's own events (all
    entities together) the right spread (`velora.tables.spread`); an entity's draws then
    depend on the other entities of `history`, and a history of fewer than 20 events after
    its entities' first keeps the model's own spread.

    The new events keep `rules` (`velora.rules`; by default those the model was fitted with,
    none for an empty list), read from each entity's whole history. Numbers a rule bounds
    keep the model's own spread, which the rule bounds; widening would step past the bound.
    """
    events = _as_trained(fitted, history)
    synthesizer = fitted.synthesizer
    kept = fitted.model_rules(rules)
    try:
        new = synthesizer.extend(
            events, draws=draws, horizon=horizon, seed=seed, progress=progress, rules=kept
        )
    except ValueError as error:
        raise TableError(_without_method(error)) from None
    if calibrate:
        numbers, levels = _numbers_of(synthesizer, events)
        bounded = {getattr(rule, "column", synthesizer.time_idx) for rule in kept or ()}
        numbers = [column for column in numbers if column not in bounded]
        factors = spread_factors(synthesizer, events, numbers, seed=seed)
        read = events.groupby(synthesizer.id_idx).size().clip(upper=synthesizer.max_time_steps)
        new = widened(
            new, factors, read, id_col=synthesizer.id_idx, draw_col=DRAW_COLUMN, levels=levels
        )
    (laid_out,) = fitted.in_layout(iter([new]), exact_numbers=exact_numbers, beyond_time_range=True)
    return laid_out.assign(**{DRAW_COLUMN: new[DRAW_COLUMN].to_numpy()})


def impute_table(
    fitted: FittedTable,
    table: pd.DataFrame,
    *,
    draws: int = 1,
    seed: int = 0,
    exact_numbers: bool = False,
    progress: bool = False,
) -> pd.DataFrame:
    """`draws` copies of `table` with the missing cells of its event columns drawn from the
    model, the observed ones as they were read, each with a "draw" column."""
    events = _as_trained(fitted, table)
    try:
        filled = fitted.synthesizer.impute(events, draws=draws, seed=seed, progress=progress)
    except ValueError as error:
        raise TableError(_without_method(error)) from None
    (laid_out,) = fitted.in_layout(
        iter([filled]), exact_numbers=exact_numbers, beyond_time_range=True
    )
    # Every cell the table holds as it was read (its times in its own writing), draw by draw.
    read = pd.concat([table.reset_index(drop=True)] * draws, ignore_index=True)
    return read.where(read.notna(), laid_out).assign(
        **{DRAW_COLUMN: filled[DRAW_COLUMN].to_numpy()}
    )


def _numbers_of(synthesizer, events: pd.DataFrame) -> tuple[list[str], list[str]]:
    """The event columns of numbers, and those of them the model holds as categories."""
    # Loaded with the model, not with the tables: it brings TensorFlow.
    from velora.common.values.categorical import CategoricalValue

    numbers = [col for col in synthesizer.event_cols if is_numeric_column(events[col])]
    values = synthesizer.df_value_time_series
    return numbers, [col for col in numbers if isinstance(values[col], CategoricalValue)]


def _as_trained(fitted: FittedTable, table: pd.DataFrame) -> pd.DataFrame:
    """The table's columns as the synthesizer was trained on them: times as date-times."""
    time_col = fitted.roles.time_col
    unknown = [col for col in table.columns if col not in fitted.columns]
    if unknown:
        raise TableError(
            f"columns {unknown} are not among the model's columns {fitted.columns}; leave them out"
        )
    if time_col not in table.columns:
        raise TableError(f"the time column '{time_col}' is missing")
    try:
        times = fitted.codec.dates(table[time_col])
    except TableError:
        raise
    except (ValueError, TypeError):
        raise TableError(f"time column '{time_col}' holds values that do not parse") from None
    unparsed = times.isna() & table[time_col].notna()
    if unparsed.any():
        examples = table.loc[unparsed, time_col].unique()[:3].tolist()
        raise TableError(f"time column '{time_col}' holds values that do not parse: {examples}")
    return table.assign(**{time_col: times})


def _without_method(error: ValueError) -> str:
    # "EventSynthesizer.extend: the history lacks ..." reads as "the history lacks ...".
    message = str(error)
    return message.split(": ", 1)[1] if message.startswith("EventSynthesizer.") else message
