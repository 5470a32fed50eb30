"""Rules across events on real tables: who breaks the rules the real entities keep, and what
keeping them costs.

For each data set of the fidelity benchmark the entities are split once into train and test
(fixed seed), and the rules every train entity keeps are found as `python -m velora rules`
finds them. One velora model is fitted on the train table (what `python -m velora fit`
does); it samples `--entities` entities without rules and, from the same seed, with the rules
found; the Markov chain of benchmarks/markov_baseline.py samples as many. Printed per data set:
each method's share of entities that break any rule and the worst rule's share, the test
entities' own shares, the fidelity summary figures of both velora tables against the test
entities, and the seconds of sampling with and without rules (each timed the second time it
is drawn: the first traces the compiled graphs) and their ratio.

    make bench-rules BENCH_RULES_ARGS="--quick"
    python benchmarks/bench_rules.py [--quick] [--steps S] [--datasets NAME ...]
                                     [--entities N] [--seed S] [--test-share F] [--json PATH]
"""

import argparse
import os
import sys
from collections.abc import Sequence
from pathlib import Path

import pandas as pd
from _tables import cell, note, print_seconds_ratios, print_table, split_by_entity, timed
from bench_fidelity import (
    DATA_SETS,
    QUICK_TRAIN_ENTITIES,
    load,
    parse_args,
    run_markov,
    score,
    some_entities,
    summary,
    write_record,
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
    """A sample and its seconds, after the same draw once, which traces the compiled graphs
    for its shapes."""
    options = {"entities": entities, "seed": seed, "beyond_time_range": True, "rules": rules}
    tables.sample_table(fitted, **options)
    return timed(lambda: tables.sample_table(fitted, **options))


def measure(table: pd.DataFrame, roles: TableRoles, args: argparse.Namespace) -> dict:
    train, test = split_by_entity(table, roles.id_col, args.test_share, args.seed)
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
    seconds = {name: result["sampling_seconds"] for name, result in results.items()}
    print_seconds_ratios({name: (s["without"], s["with"]) for name, s in seconds.items()})


def main(argv: Sequence[str] | None = None) -> None:
    args = parse_args(
        argv,
        description=__doc__.splitlines()[0],
        datasets=DEFAULT_DATA_SETS,
        record=Path("out/bench_rules.json"),
    )
    results = {}
    for name in args.datasets:
        note(f"{name}: loading")
        data_set = DATA_SETS[name]
        results[name] = measure(load(data_set), data_set.roles, args)
    print_results(results, args.entities)
    write_record(args.json, args, results)
    print(f"\nfigures written to {args.json}; {os.cpu_count()} CPU cores, seed {args.seed}")


if __name__ == "__main__":
    sys.exit(main())
