"""Rules across events on real tables: who breaks the rules the real entities keep, and what
keeping them costs.

For each data set of the fidelity benchmark the entities are split once into train and test
(fixed seed), and the rules every train entity keeps are found as `python -m velora rules`
finds them. One velora model is fitted on the train table (what `python -m velora fit`
does); it samples `--entities` entities without rules and, from the same seed, with the rules
found; the Markov chain of benchmarks/markov_baseline.py samples as many. Printed per data set:
each method's share of entities that break any rule and the worst rule's share, the test
entities' own shares, the fidelity summary figures of both velora tables against the test
entities, and the seconds of sampling with and without rules (after a warm-up draw of each,
which traces the compiled graphs) and their ratio.

    make bench-rules BENCH_RULES_ARGS="--quick"
    python benchmarks/bench_rules.py [--quick] [--steps S] [--datasets NAME ...]
                                     [--entities N] [--seed S] [--json PATH]
"""

import argparse
import json
import os
import platform
import sys
from collections.abc import Sequence
from datetime import UTC, datetime
from pathlib import Path

import pandas as pd
from _tables import cell, note, print_table, split_by_entity, timed
from bench_fidelity import (
    DATA_SETS,
    QUICK_ENTITIES,
    QUICK_STEPS,
    QUICK_TRAIN_ENTITIES,
    load,
    run_markov,
    score,
    some_entities,
    summary,
    without_nan,
)

from velora import tables
from velora.evaluation.roles import rules_broken, rules_of
from velora.tables import TableRoles

FIDELITY = ("mean_marginal", "mean_transition", "gap_ks", "events_per_entity_ks",
            "discriminator_auc")  # fmt: skip
SIDES = ("velora", "velora + rules", "markov", "test (real)")
DEFAULT_DATA_SETS = ("storms", "males", "wages", "gapminder", "flights")


def breaking(table: pd.DataFrame, roles: TableRoles, rules: list) -> dict[str, float]:
    """The share of entities that break any rule, and the largest share one rule has."""
    if not rules:
        return {"any": 0.0, "worst": 0.0}
    broken = rules_broken(table, roles, rules)
    return {"any": float(broken.any(axis=1).mean()), "worst": float(broken.mean().max())}


def sampled(fitted: tables.FittedTable, entities: int, seed: int, rules: list) -> tuple:
    """A sample and its seconds, after a warm-up draw that traces the compiled graphs."""
    options = {"seed": seed, "beyond_time_range": True, "rules": rules}
    tables.sample_table(fitted, entities=10, **options)
    return timed(lambda: tables.sample_table(fitted, entities=entities, **options))


def measure(table: pd.DataFrame, roles: TableRoles, args: argparse.Namespace) -> dict:
    train, test = split_by_entity(table, roles.id_col, 0.2, args.seed)
    if args.quick:
        train = some_entities(train, roles.id_col, QUICK_TRAIN_ENTITIES, args.seed)
    rules = [rule for rule, _ in rules_of(train, roles)]
    note(f"{len(rules)} rules found; velora: {args.steps} steps")
    fitted = tables.fit_table(train, roles, steps=args.steps, seed=args.seed)
    free, free_seconds = sampled(fitted, args.entities, args.seed, [])
    kept, kept_seconds = sampled(fitted, args.entities, args.seed, rules)
    chain = run_markov(train, roles, args.entities, args.seed).synthetic
    sides = {"velora": free, "velora + rules": kept, "markov": chain, "test (real)": test}
    note("scoring")
    return {
        "rules": [rule.to_plain() for rule in rules],
        "broken": {side: breaking(frame, roles, rules) for side, frame in sides.items()},
        "fidelity": {
            side: summary(score(test, sides[side], train, roles, args.seed))
            for side in ("velora", "velora + rules")
        },
        "sampling_seconds": {"without": free_seconds, "with": kept_seconds},
    }


def print_results(results: dict[str, dict], entities: int) -> None:
    print(f"\nEntities breaking a found rule ({entities:,} per generator): any rule / worst rule")

    def shares(broken: dict[str, float]) -> str:
        return f"{cell(broken['any'], '.3f')} / {cell(broken['worst'], '.3f')}"

    rows = [
        [name, len(result["rules"]), *(shares(result["broken"][side]) for side in SIDES)]
        for name, result in results.items()
    ]
    print_table(["data set", "rules", *SIDES], rows)
    print("\nFidelity against the test entities, velora without / with rules:")
    rows = [
        [name, *(f"{cell(result['fidelity']['velora'][key], '.3g')} / "
                 f"{cell(result['fidelity']['velora + rules'][key], '.3g')}" for key in FIDELITY)]
        for name, result in results.items()
    ]  # fmt: skip
    print_table(["data set", *FIDELITY], rows)
    print(f"\nSampling {entities:,} entities, seconds without / with rules (ratio):")
    rows = []
    for name, result in results.items():
        seconds = result["sampling_seconds"]
        ratio = seconds["with"] / seconds["without"]
        rows.append([name, f"{seconds['without']:.2f} / {seconds['with']:.2f}", f"{ratio:.2f}"])
    print_table(["data set", "seconds", "ratio"], rows)


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=2500, help="velora training steps")
    parser.add_argument(
        "--datasets", nargs="+", choices=list(DATA_SETS), default=list(DEFAULT_DATA_SETS),
        metavar="NAME", help=f"data sets (default: {', '.join(DEFAULT_DATA_SETS)})",
    )  # fmt: skip
    parser.add_argument("--entities", type=int, default=1000, help="entities per generator")
    parser.add_argument("--seed", type=int, default=0, help="seed of the split and the methods")
    parser.add_argument("--json", type=Path, default=Path("out/bench_rules.json"))
    parser.add_argument("--quick", action="store_true", help="tiny budgets, for a smoke test")
    args = parser.parse_args(argv)
    if args.quick:
        args.steps, args.entities = QUICK_STEPS, min(args.entities, QUICK_ENTITIES)
    return args


def main(argv: Sequence[str] | None = None) -> None:
    args = parse_args(argv)
    results = {}
    for name in args.datasets:
        note(f"{name}: loading")
        data_set = DATA_SETS[name]
        results[name] = measure(load(data_set), data_set.roles, args)
    print_results(results, args.entities)
    record = {
        "measured_utc": datetime.now(UTC).isoformat(timespec="seconds"),
        "machine": {"platform": platform.platform(), "cpu_count": os.cpu_count()},
        "steps": args.steps,
        "seed": args.seed,
        "quick": args.quick,
        "data_sets": results,
    }
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(without_nan(record), indent=2, default=float) + "\n")
    print(f"\nfigures written to {args.json}; {os.cpu_count()} CPU cores, seed {args.seed}")


if __name__ == "__main__":
    sys.exit(main())
