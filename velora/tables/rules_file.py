"""Rules files: the rules across events a user keeps beside a table, as JSON or TOML.

A file holds a list `rules` of entries, each a rule's plain form (`"rule"` names its kind,
the other keys its arguments) and, where the rule was found in a table, `"entities"`: how
many entities could have broken it, which reading ignores.
"""

import json
from collections.abc import Sequence
from pathlib import Path

import pandas as pd

from velora.common.event_rules import RULE_KINDS, EventRule, Gap, Steps, rule_from_plain
from velora.tables.documents import read_document
from velora.tables.errors import TableError
from velora.tables.roles import TableRoles

# Informational keys of an entry, not arguments of its rule.
SUPPORT_KEY = "entities"


def read_rules(path: str | Path) -> list[EventRule]:
    """The rules of a .json or .toml rules file; `TableError` names the file and the entry
    that cannot be read."""
    document = read_document(path, "rules file")
    entries = document.get("rules") if isinstance(document, dict) else None
    if not isinstance(entries, list) or not all(isinstance(e, dict) for e in entries):
        raise TableError(
            f"rules file '{path}' must hold a list 'rules' of entries such as "
            '{"rule": "never_decreases", "column": "count"}'
        )
    rules = []
    for number, entry in enumerate(entries, start=1):
        plain = {key: value for key, value in entry.items() if key != SUPPORT_KEY}
        try:
            rules.append(rule_from_plain(plain))
        except ValueError as error:
            raise TableError(f"rules file '{path}', rule {number}: {error}") from None
    return rules


def rules_document(found: Sequence[tuple[EventRule, int]]) -> str:
    """Found rules as a JSON rules file, each with the entities that could have broken it."""
    entries = [{**rule.to_plain(), SUPPORT_KEY: support} for rule, support in found]
    kinds = ", ".join(RULE_KINDS)
    return json.dumps({"kinds": kinds, "rules": entries}, indent=2, default=str) + "\n"


def check_rules_against(rules: Sequence[EventRule], columns: Sequence[str], table: str) -> None:
    """Raise `TableError` for a rule that names a column the table lacks."""
    for rule in rules:
        try:
            rule.check_columns(list(columns))
        except ValueError as error:
            raise TableError(f"{error} ({table})") from None


def check_rules_for(
    rules: Sequence[EventRule], roles: TableRoles, table: pd.DataFrame | None = None
) -> None:
    """Raise `TableError` for a rule a model of the table could not keep: one that names a
    column that is not an event column, or a value its column never holds in `table`."""
    for rule in rules:
        column = getattr(rule, "column", None)
        if column is not None and column not in roles.event_cols:
            raise TableError(
                f"{rule.name} names '{column}', which is not an event column; the event "
                f"columns are {roles.event_cols}"
            )
        if column is None or table is None:
            continue
        held = set(table[column].dropna().tolist())
        unheld = [value for value in _values_named(rule) if value is not None and value not in held]
        if unheld:
            raise TableError(f"{rule.name}: the column '{column}' never holds {unheld}")


def _values_named(rule: EventRule) -> list:
    values = getattr(rule, "values", None)
    if values is not None:
        return sorted(values, key=repr)
    if hasattr(rule, "after"):
        return [rule.value, rule.after]
    return sorted({v for pair in getattr(rule, "allowed", None) or () for v in pair}, key=repr)


def in_model_terms(rules: Sequence[EventRule], numeric_times: bool) -> list[EventRule]:
    """The rules as a model of the table keeps them: a table of numeric times is modelled in
    seconds, so its gaps, numbers in the table's units, become that many seconds."""
    converted = []
    for rule in rules:
        if isinstance(rule, Gap) and numeric_times:
            if isinstance(rule.duration, str):
                raise TableError(
                    f"{rule.name}: the table's times are numbers; give the gap as a number"
                )
            rule = Gap(pd.Timedelta(seconds=rule.duration), at_most=rule.kind == "max_gap")
        converted.append(rule)
    return converted


def left_to_the_table(rules: Sequence[EventRule]) -> list[EventRule]:
    """The rules that take what they need from the training table: `seen_transitions`
    without transitions."""
    return [rule for rule in rules if getattr(rule, "allowed", False) is None]


def resolved_in(
    rules: Sequence[EventRule], roles: TableRoles, table: pd.DataFrame | None
) -> list[EventRule]:
    """The rules with what they leave to the training table (`seen_transitions` without
    transitions) read from it; `TableError` where it cannot be read (a streamed table)."""
    open_ended = left_to_the_table(rules)
    if not open_ended:
        return list(rules)
    if table is None:
        raise TableError(
            f"{open_ended[0].name} takes its transitions from the training table, which is "
            "streamed here; list them in the rules file ('python -m velora rules' writes them)"
        )
    ordered = table.sort_values([roles.id_col, roles.time_col], kind="stable")
    steps = Steps.of(ordered, roles.id_col, roles.time_col)
    return [rule.resolved(steps) for rule in rules]
