"""The one check of the roles a table's columns are given: the synthesizer's, and the table
layer's, which words the same findings for the command line."""

from collections.abc import Mapping, Sequence

import pandas as pd

# Columns the model derives from the time column: its first value and the gaps after it.
DERIVED_SUFFIXES = ("_0", "_diff")


class RoleError(ValueError):
    """A role the table's columns cannot fill.

    Attributes:
        problem: which check failed: "unknown" (a named column the table lacks), "names"
            (two columns of one name), "repeated" (a column given two roles) or "derived" (a
            column named like one derived from the time column).
        column: the column at fault.
    """

    def __init__(self, message: str, problem: str, column: object):
        super().__init__(message)
        self.problem = problem
        self.column = column


def check_roles(
    columns: pd.Index,
    id_col: object,
    time_col: object,
    roles: Mapping[str, Sequence[object]],
) -> None:
    """Raise `RoleError` unless the columns can fill every role.

    Parameters
    ----------
    columns : pd.Index
        The table's columns.
    id_col, time_col : object
        The id and time columns.
    roles : Mapping[str, Sequence[object]]
        The other roles' columns by role name ("event", "constant", ...); a "sample" column
        may also be the id, whose values are then sampled within clusters.
    """
    _check_known(columns, id_col, time_col, roles)
    if not columns.is_unique:
        repeated = columns[columns.duplicated()].tolist()
        raise RoleError(
            f"The event table has more than one column named {repeated}; give every column "
            "its own name.",
            "names",
            repeated[0],
        )
    _check_one_role_each(id_col, time_col, roles)
    for derived in (f"{time_col}{suffix}" for suffix in DERIVED_SUFFIXES):
        if derived in columns:
            raise RoleError(
                f"The column {derived!r} clashes with a column derived from the time column "
                f"{time_col!r}; rename it.",
                "derived",
                derived,
            )


def _check_known(columns, id_col, time_col, roles) -> None:
    for role, name in (("id", id_col), ("time", time_col)):
        if name is None or name not in columns:
            raise RoleError(
                f"The {role} column {name!r} is not a column of the event table.", "unknown", name
            )
    for role, listed in roles.items():
        unknown = [name for name in listed if name not in columns]
        if unknown:
            raise RoleError(
                f"Unknown {role} columns, not in the event table: {unknown}.", "unknown", unknown[0]
            )


def _check_one_role_each(id_col, time_col, roles) -> None:
    if id_col == time_col:
        raise RoleError(
            f"The id column {id_col!r} is also the time column; give each a column of its own.",
            "repeated",
            id_col,
        )
    for special, name in (("id", id_col), ("time", time_col)):
        for role, listed in roles.items():
            if role != "sample" and name in listed:
                raise RoleError(
                    f"The {special} column {name!r} is also given among the {role} columns; "
                    "leave it out of them.",
                    "repeated",
                    name,
                )
    first_role: dict[object, str] = {}
    for role, listed in roles.items():
        if role == "sample":
            continue
        for name in listed:
            if name in first_role:
                raise RoleError(
                    f"The column {name!r} is given among the {first_role[name]} columns and "
                    f"again among the {role} columns; give it one role.",
                    "repeated",
                    name,
                )
            first_role[name] = role
