"""The evaluation of tables described by their column roles, and its report written."""

from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING

import pandas as pd

from velora.common.event_rules import MIN_SUPPORT, EventRule, Steps, rules_found_in
from velora.evaluation.columns import is_numeric_column
from velora.evaluation.report import EvaluationReport, _Table, evaluate
from velora.tables.roles import TableRoles

if TYPE_CHECKING:
    from velora.config import PrivateTraining


def report_on(
    real: pd.DataFrame,
    synthetic: pd.DataFrame,
    roles: TableRoles,
    directory: str | Path,
    *,
    training: pd.DataFrame | None = None,
    seed: int = 0,
    rules: Sequence[EventRule] = (),
    guarantee: "PrivateTraining | None" = None,
) -> EvaluationReport:
    """Evaluate a synthetic table against the real one and write the report into a folder,
    saying what it compares with. With `training`, `real` holds entities kept out of
    training, and the report adds the privacy figures; with `guarantee`, the differential
    privacy the synthesizer was trained with."""
    report = evaluate_roles(
        real, synthetic, roles, training=training, seed=seed, rules=rules, guarantee=guarantee
    )
    compared = f"Report compares with {real[roles.id_col].nunique()} real entities"
    if training is not None:
        compared += f" kept out of training (trained on {training[roles.id_col].nunique()})"
    print(compared)
    print(f"Report: {report.write(directory)}")
    return report


def evaluate_roles(
    real: pd.DataFrame,
    synthetic: pd.DataFrame,
    roles: TableRoles,
    *,
    training: pd.DataFrame | None = None,
    seed: int = 0,
    rules: Sequence[EventRule] = (),
    guarantee: "PrivateTraining | None" = None,
) -> EvaluationReport:
    """The evaluation report of a synthetic table against the real one, by their roles."""
    return evaluate(
        real,
        synthetic,
        id_col=roles.id_col,
        time_col=roles.time_col,
        event_cols=roles.event_cols,
        const_cols=roles.const_cols,
        seed=seed,
        training=training,
        rules=rules,
        guarantee=guarantee,
    )


def rules_of(
    table: pd.DataFrame, roles: TableRoles, *, min_support: int = MIN_SUPPORT
) -> list[tuple[EventRule, int]]:
    """The rules across events that every entity of the table keeps, with the number of
    entities that could have broken each (see `velora.common.event_rules.rules_found_in`)."""
    numeric = [c for c in roles.event_cols if is_numeric_column(table[c])]
    categorical = [c for c in roles.event_cols if c not in numeric]
    steps = _steps_of(table, roles)
    dates = not is_numeric_column(table[roles.time_col])
    return rules_found_in(steps, categorical, numeric, min_support=min_support, dates=dates)


def rules_broken(
    table: pd.DataFrame, roles: TableRoles, rules: Sequence[EventRule]
) -> pd.DataFrame:
    """Per entity of the table (the index, its ids) and rule (a column each, by name),
    whether the entity's events break the rule."""
    steps = _steps_of(table, roles)
    for rule in rules:
        rule.check_columns(list(steps.events.columns))
    return pd.DataFrame({rule.name: rule.broken_by(steps) for rule in rules}, index=steps.ids)


def _steps_of(table: pd.DataFrame, roles: TableRoles) -> Steps:
    """The events as the report reads them: times as numbers, in time order within entities."""
    events = _Table.of(table, roles.id_col, roles.time_col).events
    return Steps.of(events, roles.id_col, roles.time_col)
