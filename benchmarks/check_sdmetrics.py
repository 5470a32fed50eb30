"""velora's column distances against SDMetrics' KSComplement and TVComplement: the same
columns of the same two tables must give `marginal_ks` = 1 − KSComplement and
`marginal_tvd` = 1 − TVComplement, to 1e-9.

Two figures differ by definition, as the documentation says beside them, and are checked as
such: velora counts missing categories as a category of their own (TVComplement drops them),
and compares constant columns on one row per entity (the first), not on every row. Where
these apply, the table prints velora's figure beside SDMetrics' on every row. TVComplement
also adds 1e-6 to the real count of a category only the other table holds; such a column
agrees within that much.

Pairs of tables: the bundled flights sample split into two halves of its aircraft, and two
draws of the benchmarks' event table, one with a tenth of its categories missing. SDMetrics
comes with SDV, which the package must never depend on, so this runs in the peer
environment:

    make check-sdmetrics   # creates .venv-peers, then runs this script there
"""

import sys
from collections.abc import Iterator

import numpy as np
import pandas as pd
from _tables import event_table, flights_sample, print_table, split_by_entity

TOLERANCE = 1e-9
# TVComplement adds this to the real count of each category that only the other table holds
# (to avoid dividing by 0), which moves its figure by at most that much over the real rows.
SDMETRICS_REGULARISATION = 1e-6


def pairs() -> Iterator[tuple[str, pd.DataFrame, pd.DataFrame, dict]]:
    """Named pairs of tables (real, other) with their roles for `evaluate`."""
    flights = flights_sample()
    first, second = split_by_entity(flights, "tailnum", 0.5, seed=0)
    flight_roles = dict(
        id_col="tailnum",
        time_col="time_hour",
        event_cols=["origin", "dest", "dep_delay", "air_time", "distance"],
        const_cols=["carrier"],
    )
    yield "flights", first, second, flight_roles
    real, other = event_table(300, seed=1), event_table(300, seed=2)
    other = other.assign(
        kind=other["kind"].where(np.random.default_rng(0).random(len(other)) > 0.1),
        group=other["id"] % 3,
    )
    real = real.assign(group=real["id"] % 4)
    event_roles = dict(
        id_col="id", time_col="t", event_cols=["kind", "amount", "count"], const_cols=["group"]
    )
    yield "events", real, other.assign(id=other["id"] + 10**6), event_roles


def checks(name: str, real: pd.DataFrame, other: pd.DataFrame, roles: dict) -> list[list]:
    """One row per compared column: velora's figure, 1 − SDMetrics', and whether they agree."""
    from sdmetrics.single_column import KSComplement, TVComplement

    from velora.evaluation import evaluate, metrics

    figures = evaluate(real, other, **roles).figures
    rows = []
    for col in [roles["time_col"], *roles["event_cols"], *roles["const_cols"]]:
        numeric = f"marginal_ks/{col}" in figures
        figure = f"marginal_ks/{col}" if numeric else f"marginal_tvd/{col}"
        a, b = real[col], other[col]
        notes = []
        if col in roles["const_cols"]:
            every_row = 1 - (KSComplement if numeric else TVComplement).compute(a, b)
            notes.append(f"every row: {every_row:.6f}")
            a, b = (t.drop_duplicates(roles["id_col"])[col] for t in (real, other))
        theirs = 1 - (KSComplement if numeric else TVComplement).compute(a, b)
        ours = figures[figure]
        if not numeric and (a.isna().any() or b.isna().any()):
            notes.append(f"missing as a category: {ours:.6f}")
            ours = metrics.total_variation(a.dropna(), b.dropna())
        unseen = set(b.dropna()) - set(a.dropna()) if not numeric else set()
        tolerance = TOLERANCE + len(unseen) * SDMETRICS_REGULARISATION / max(a.notna().sum(), 1)
        if unseen:
            notes.append(f"{len(unseen)} categories unseen in the real table: {tolerance:.1e}")
        agree = abs(ours - theirs) <= tolerance
        rows.append(
            [
                name,
                figure,
                f"{ours:.12f}",
                f"{theirs:.12f}",
                "yes" if agree else "NO",
                "; ".join(notes),
            ]
        )
    return rows


def main() -> int:
    rows = [row for pair in pairs() for row in checks(*pair)]
    print_table(
        ["tables", "figure", "velora", "1 − SDMetrics", "agree", "differs by definition"], rows
    )
    disagreeing = [f"{row[0]}: {row[1]}" for row in rows if row[4] != "yes"]
    if disagreeing:
        print(
            f"check_sdmetrics: {len(disagreeing)} figures differ from 1 − SDMetrics' beyond "
            f"{TOLERANCE:g}: {', '.join(disagreeing)}; compare their definitions in "
            "velora/evaluation/metrics.py with SDMetrics' and fix the figure or its documentation",
            file=sys.stderr,
        )
        return 1
    print(f"Every figure is 1 − SDMetrics' to {TOLERANCE:g}, or within its regularisation.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
