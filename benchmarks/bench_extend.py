"""Continuing real entities: velora's `extend` against a Markov chain and the naive forecast.

For each data set the entities are split once into train and test (fixed seed). Every test
entity of at least 4 events is cut after the first half of its events; each method continues
the first half and is scored against the real second half:

- per categorical event column: the log-loss (from the draws' shares, add-half smoothed) and
  the accuracy (the commonest draw) of the next event;
- per numeric event column and the time to the next event: the CRPS of `--draws` draws and
  how often the real value falls in the draws' central 80% interval (by its randomised PIT,
  so that ties among whole-number draws count a share, not all, as covered);
- over the whole continuation (draw 0, as long as the real second half): the mean marginal
  and transition distances and the gap distance to the real second halves (`evaluate`).

Methods: "velora" (`velora.tables.extend_table`, trained as `python -m velora fit` trains);
"markov", the chain of benchmarks/markov_baseline.py started from the entity's last state;
"naive", every draw the entity's last event again (its last gap for the time).

    make bench-extend BENCH_EXTEND_ARGS="--quick"
    python benchmarks/bench_extend.py [--quick] [--steps S] [--draws N] [--datasets NAME ...]
                                      [--seed S] [--test-share F] [--json PATH]
"""

import argparse
import json
import math
import platform
import sys
from datetime import UTC, datetime
from pathlib import Path

import numpy as np
import pandas as pd
from _tables import cell, note, print_table, split_by_entity, timed
from bench_fidelity import DATA_SETS, load, some_entities
from markov_baseline import MarkovBaseline

from velora import tables
from velora.common.values.categorical import CategoricalValue
from velora.evaluation.roles import evaluate_roles
from velora.tables import roles_columns
from velora.tables.spread import central_coverage
from velora.tables.times import parse_time

METHODS = ("velora", "markov", "naive")
DEFAULT_DATASETS = ("storms", "males", "wages", "gapminder", "fev")
DEFAULT_STEPS, DEFAULT_DRAWS = 2500, 50
QUICK_STEPS, QUICK_TRAIN_ENTITIES, QUICK_DRAWS = 20, 30, 5
MIN_EVENTS = 4
# The time to the next event is scored in days.
DAY = pd.Timedelta(days=1)


def halves(test: pd.DataFrame, id_col: str, time_col: str) -> tuple[pd.DataFrame, pd.DataFrame]:
    """The first and second halves of the test entities of at least `MIN_EVENTS` events."""
    ordered = test.sort_values([id_col, time_col], kind="stable").reset_index(drop=True)
    sizes = ordered.groupby(id_col)[id_col].transform("size")
    ordered = ordered[sizes >= MIN_EVENTS].reset_index(drop=True)
    step = ordered.groupby(id_col).cumcount()
    first = step < ordered.groupby(id_col)[id_col].transform("size") // 2
    return ordered[first].reset_index(drop=True), ordered[~first].reset_index(drop=True)


def known_categories_only(test: pd.DataFrame, fitted, roles) -> pd.DataFrame:
    """The test entities whose values of every column the model holds as categories are
    among them: the model refuses others (a rare wind speed, say)."""
    model = fitted.synthesizer
    unknown = pd.Series(False, index=test.index)
    for group in (model.df_value_time_series, model.df_value_const):
        for col, value in group.items():
            if isinstance(value, CategoricalValue) and col in test.columns:
                unknown |= test[col].notna() & ~test[col].isin(value.categories)
    dropped = test.loc[unknown, roles.id_col].unique()
    if len(dropped):
        note(f"{len(dropped)} test entities with values the model never saw left out")
    return test[~test[roles.id_col].isin(dropped)]


def elapsed(times: pd.Series) -> np.ndarray:
    """Times as numbers: days for date-times, as they are for numbers."""
    if times.dtype.kind == "M":
        return ((times - pd.Timestamp(0)) / DAY).to_numpy(dtype=float)
    return times.to_numpy(dtype=float)


def with_gap_to_last(new: pd.DataFrame, history: pd.DataFrame, id_col: str, time_col: str):
    """The new events with "_gap", the time since the entity's last event before them."""
    last = history.groupby(id_col)[time_col].max()
    return new.assign(_gap=elapsed(new[time_col]) - elapsed(new[id_col].map(last)))


def first_new(continuations: pd.DataFrame, id_col: str, time_col: str) -> pd.DataFrame:
    """Each draw's first new event."""
    ordered = continuations.sort_values([id_col, "draw", time_col], kind="stable")
    return ordered.groupby([id_col, "draw"], sort=False).head(1)


def crps(draws: np.ndarray, truth: float) -> float:
    draws = draws[~np.isnan(draws)]
    if not len(draws) or math.isnan(truth):
        return math.nan
    spread = np.abs(draws[:, None] - draws[None, :]).mean()
    return float(np.abs(draws - truth).mean() - spread / 2)


def next_event_figures(
    firsts: pd.DataFrame, truth: pd.DataFrame, categorical: list[str], numeric: list[str], id_col
) -> dict[str, float]:
    """Log-loss, accuracy, CRPS and 80% coverage of the next event, averaged over entities."""
    figures: dict[str, list[float]] = {}
    by_entity = dict(tuple(firsts.groupby(id_col)))
    for entity, real in truth.set_index(id_col).iterrows():
        drawn = by_entity.get(entity)
        if drawn is None:
            continue
        for col in categorical:
            shares = drawn[col].map(str).value_counts()
            categories = max(len(shares), 1) + 1
            p = (shares.get(str(real[col]), 0) + 0.5) / (len(drawn) + 0.5 * categories)
            figures.setdefault(f"log_loss/{col}", []).append(-math.log(p))
            figures.setdefault(f"accuracy/{col}", []).append(
                float(shares.index[0] == str(real[col]))
            )
        for col in [*numeric, "_gap"]:
            values = pd.to_numeric(drawn[col], errors="coerce").to_numpy(dtype=float)
            value = float(pd.to_numeric(pd.Series([real[col]]), errors="coerce").iloc[0])
            name = "time_to_next" if col == "_gap" else col
            figures.setdefault(f"crps/{name}", []).append(crps(values, value))
            present = values[~np.isnan(values)]
            if len(present) and not math.isnan(value):
                coverage = central_coverage(present[None, :], np.array([value]))[0]
                figures.setdefault(f"coverage80/{name}", []).append(float(coverage))
    return {key: float(np.nanmean(values)) for key, values in figures.items()}


def whole_figures(draw0: pd.DataFrame, second: pd.DataFrame, roles, seed: int) -> dict:
    """Distances of draw 0's continuations, as long as the real second halves, to them."""
    length = second.groupby(roles.id_col).size()
    step = draw0.groupby(roles.id_col).cumcount()
    cut = draw0[step < draw0[roles.id_col].map(length).fillna(0)]
    figures = dict(evaluate_roles(second, cut.drop(columns="draw"), roles, seed=seed).figures)

    def mean_of(*families: str) -> float:
        values = [v for k, v in figures.items() if k.split("/")[0] in families]
        return float(np.mean(values)) if values else math.nan

    return {
        "whole/mean_marginal": mean_of("marginal_ks", "marginal_tvd"),
        "whole/mean_transition": mean_of("transition_tvd"),
        "whole/gap_ks": figures.get("gap_ks", math.nan),
    }


def naive(first: pd.DataFrame, roles, steps: int, draws: int) -> pd.DataFrame:
    """The last event again and again, each its last gap later."""
    ordered = first.sort_values([roles.id_col, roles.time_col], kind="stable")
    last = ordered.groupby(roles.id_col).tail(1).set_index(roles.id_col)
    gap = ordered.groupby(roles.id_col)[roles.time_col].apply(lambda t: t.diff().iloc[-1])
    rows = []
    for k in range(1, steps + 1):
        later = last.assign(**{roles.time_col: last[roles.time_col] + k * gap.fillna(gap.median())})
        rows += [later.assign(draw=d).reset_index() for d in range(draws)]
    return pd.concat(rows, ignore_index=True)


def measure(table: pd.DataFrame, roles, args: argparse.Namespace) -> dict:
    table = table[roles_columns(roles)]
    train, test = split_by_entity(table, roles.id_col, args.test_share, args.seed)
    if args.quick:
        train = some_entities(train, roles.id_col, QUICK_TRAIN_ENTITIES, args.seed)
        test = some_entities(test, roles.id_col, QUICK_TRAIN_ENTITIES, args.seed)
    note(f"velora: {args.steps} steps")
    fitted, fit_seconds = timed(
        lambda: tables.fit_table(train, roles, steps=args.steps, seed=args.seed)
    )
    first, second = halves(known_categories_only(test, fitted, roles), roles.id_col, roles.time_col)
    horizon = int(min(second.groupby(roles.id_col).size().max(), tables.MAX_TIME_STEPS))
    note(f"{first[roles.id_col].nunique()} test entities continued")
    continued, extend_seconds = timed(
        lambda: tables.extend_table(
            fitted, first, draws=args.draws, horizon=horizon, seed=args.seed, exact_numbers=True
        )
    )
    continued[roles.time_col] = load_times(continued[roles.time_col], first[roles.time_col])
    chain = MarkovBaseline(
        roles.id_col, roles.time_col, roles.event_cols, roles.const_cols, seed=args.seed
    ).fit(train)
    last = first.sort_values([roles.id_col, roles.time_col]).groupby(roles.id_col).tail(1)
    runs = {
        "velora": continued,
        "markov": chain.continue_from(last, horizon, args.draws),
        "naive": naive(first, roles, horizon, args.draws),
    }
    categorical = [c for c in roles.event_cols if c in chain.state_cols]
    numeric = [c for c in roles.event_cols if c in chain.numeric_cols]
    truth = with_gap_to_last(
        first_new(second.assign(draw=0), roles.id_col, roles.time_col), first, roles.id_col,
        roles.time_col,
    )  # fmt: skip
    methods = {}
    for label, run in runs.items():
        firsts = with_gap_to_last(
            first_new(run, roles.id_col, roles.time_col), first, roles.id_col, roles.time_col
        )
        figures = next_event_figures(firsts, truth, categorical, numeric, roles.id_col)
        figures |= whole_figures(run[run["draw"] == 0], second, roles, args.seed)
        methods[label] = figures
    return {
        "continued_entities": int(first[roles.id_col].nunique()),
        "horizon": horizon,
        "seconds": {"fit": fit_seconds, "extend": extend_seconds},
        "methods": methods,
    }


def load_times(written: pd.Series, like: pd.Series) -> pd.Series:
    """Times as the table layout writes them, read back as the loaded table holds them."""
    times = parse_time(written)
    return times.astype(like.dtype) if like.dtype.kind == "M" else times


def print_data_set(name: str, result: dict) -> None:
    methods = result["methods"]
    print(
        f"\n{name}: {result['continued_entities']} test entities continued, horizon "
        f"{result['horizon']}; velora fit {result['seconds']['fit']:.0f} s, extend "
        f"{result['seconds']['extend']:.1f} s"
    )
    names = list(dict.fromkeys(key for figures in methods.values() for key in figures))
    print_table(
        ["figure", *METHODS], [[k, *(cell(methods[m].get(k)) for m in METHODS)] for k in names]
    )


def targets(results: dict) -> dict[str, bool | None]:
    """The targets, per data set (None where a table has nothing to score)."""
    met = {}
    for name, result in results.items():
        velora, chain, naive_ = (result["methods"][m] for m in METHODS)
        log_losses = [k for k in velora if k.startswith("log_loss/")]
        crpss = [k for k in velora if k.startswith("crps/")]
        coverage = [velora[k] for k in velora if k.startswith("coverage80/")]
        # Tables without categorical event columns have no next-event log-loss.
        met[f"{name}: next-event log-loss below the chain's"] = (
            all(velora[k] < chain[k] for k in log_losses) if log_losses else None
        )
        met[f"{name}: 80% intervals cover 75-85%"] = all(0.75 <= c <= 0.85 for c in coverage)
        met[f"{name}: CRPS below the naive forecast's"] = all(
            velora[k] < naive_[k] for k in crpss if not math.isnan(velora[k])
        )
    return met


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a smoke run: few steps and entities")
    parser.add_argument("--steps", type=int, help=f"training steps (default {DEFAULT_STEPS})")
    parser.add_argument("--draws", type=int, help=f"draws per entity (default {DEFAULT_DRAWS})")
    parser.add_argument("--datasets", nargs="+", default=list(DEFAULT_DATASETS))
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--test-share", type=float, default=0.2)
    parser.add_argument("--json", type=Path, help="write every figure here")
    args = parser.parse_args(argv)
    args.steps = args.steps or (QUICK_STEPS if args.quick else DEFAULT_STEPS)
    args.draws = args.draws or (QUICK_DRAWS if args.quick else DEFAULT_DRAWS)
    results = {}
    for name in args.datasets:
        note(f"{name}")
        results[name] = measure(load(DATA_SETS[name]), DATA_SETS[name].roles, args)
        print_data_set(name, results[name])
    met = targets(results)
    print()
    shown = {True: "yes", False: "no", None: "-"}
    print_table(["target", "met"], [[k, shown[v]] for k, v in met.items()])
    if args.json:
        record = {
            "measured": datetime.now(UTC).isoformat(timespec="seconds"),
            "machine": f"{platform.machine()}, {platform.processor() or 'unknown CPU'}",
            "arguments": vars(args) | {"json": str(args.json)},
            "results": results,
            "targets": met,
        }
        args.json.write_text(json.dumps(record, indent=2, default=str))
    return 0


if __name__ == "__main__":
    sys.exit(main())
