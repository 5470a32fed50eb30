"""Private training on real tables: what each privacy budget costs in fidelity, what it buys
in the privacy figures, and what a private step costs in time.

For each data set of the fidelity benchmark the entities are split once into train and test
(fixed seed). The public schema is drafted from the whole table (`PublicSchema.draft`): its
categories, ranges and time span are treated as public, as a data owner would publish them.
For each ε of `--epsilons` (1, 3 and 10 per entity; δ the default, 1 / (10 x train
entities)) a model is fitted privately on the train table, and for ε = ∞ the same recipe
without privacy (`fit_table`); each samples `--entities` entities, scored against the test
entities with the train entities given, as the fidelity benchmark scores them.

Time per step: the private recipe trains `--timing-steps` steps with privacy and, from the
same configuration with privacy off (same batch size, same model), as many steps without;
the ratio is of the later half of each (the first steps trace the graphs).

    make bench-private BENCH_PRIVATE_ARGS="--quick"
    python benchmarks/bench_private.py [--quick] [--steps S] [--datasets NAME ...]
                                      [--epsilons E ...] [--entities N] [--timing-steps S]
                                      [--seed S] [--test-share F] [--json PATH]
"""

import argparse
import dataclasses
import math
import os
import sys
import time
from collections.abc import Sequence
from pathlib import Path

import pandas as pd
import tensorflow as tf
from _tables import cell, note, print_seconds_ratios, print_table, split_by_entity, timed
from bench_fidelity import (
    DATA_SETS,
    QUICK_TRAIN_ENTITIES,
    load,
    parse_args,
    score,
    some_entities,
    summary,
    write_record,
)

from velora import tables
from velora.complex.episode_forge import EventSynthesizer
from velora.config import PrivateTraining
from velora.tables import PublicSchema, TableRoles
from velora.tables.recipe import private_config, synthesizer_arguments, synthesizer_config

DEFAULT_DATA_SETS = ("storms", "males", "wages", "gapminder", "flights")
DEFAULT_EPSILONS = (1.0, 3.0, 10.0)
# What the machine's time allows for 20 models; a private step costs several plain ones.
DEFAULT_STEPS, DEFAULT_ENTITIES = 300, 500
TIMING_STEPS, QUICK_TIMING_STEPS = 30, 4
FIDELITY = ("mean_marginal", "mean_transition", "gap_ks", "events_per_entity_ks",
            "discriminator_auc")  # fmt: skip
PRIVACY = ("membership_auc", "dcr_ratio")


def budget_name(epsilon: float) -> str:
    return "∞" if math.isinf(epsilon) else f"{epsilon:g}"


def fitted_with(
    train: pd.DataFrame, roles: TableRoles, schema: PublicSchema, epsilon: float, args
) -> tuple[tables.FittedTable, float]:
    """The model of the train table at this budget (none for ∞), and its seconds of fit."""
    privacy = None if math.isinf(epsilon) else PrivateTraining(epsilon=epsilon)
    return timed(
        lambda: tables.fit_table(
            train, roles, steps=args.steps, seed=args.seed, privacy=privacy, schema=schema
        )
    )


class StepClock(tf.keras.callbacks.Callback):
    """The time at the end of every training step."""

    def __init__(self) -> None:
        super().__init__()
        self.ends: list[float] = []

    def on_train_batch_end(self, batch, logs=None) -> None:
        self.ends.append(time.perf_counter())


def seconds_per_step(
    train: pd.DataFrame, roles: TableRoles, schema: PublicSchema, steps: int, private: bool
) -> float:
    """Seconds per step over the later half of `steps` steps of the private recipe's model,
    with privacy or with it off."""
    prepared = tables.prepare_private_table(train, roles, schema)
    config = synthesizer_config(prepared.public, roles, steps=steps, longest=prepared.longest)
    config = private_config(
        config, PrivateTraining(epsilon=3.0), entities=train[roles.id_col].nunique()
    )
    if not private:
        config = dataclasses.replace(config, private=None)
    tf.keras.utils.set_random_seed(0)
    model = EventSynthesizer(prepared.public, config=config, **synthesizer_arguments(roles))
    clock = StepClock()
    fit = model.fit
    model.fit = lambda *a, **k: fit(*a, **{**k, "callbacks": [*k["callbacks"], clock]})
    model.learn(prepared.events, epochs=1, steps_per_epoch=steps)
    later = clock.ends[len(clock.ends) // 2 :]
    return (later[-1] - later[0]) / max(1, len(later) - 1)


def measure(table: pd.DataFrame, roles: TableRoles, args) -> dict:
    schema = PublicSchema.draft(table, roles)
    train, test = split_by_entity(table, roles.id_col, args.test_share, args.seed)
    if args.quick:
        train = some_entities(train, roles.id_col, QUICK_TRAIN_ENTITIES, args.seed)
    budgets = {}
    for epsilon in [*args.epsilons, math.inf]:
        note(f"ε = {budget_name(epsilon)}: {args.steps} steps")
        fitted, fit_seconds = fitted_with(train, roles, schema, epsilon, args)
        synthetic = tables.sample_table(fitted, entities=args.entities, seed=args.seed)
        figures = score(test, synthetic, train, roles, args.seed)
        private = fitted.synthesizer.config.private
        budgets[budget_name(epsilon)] = {
            "summary": summary(figures),
            "privacy": {key: figures[key] for key in PRIVACY},
            "fit_seconds": fit_seconds,
            "spent": None if private is None else dataclasses.asdict(private),
        }
    note(f"timing {args.timing_steps} steps with and without privacy")
    timing = {
        side: seconds_per_step(train, roles, schema, args.timing_steps, side == "private")
        for side in ("private", "plain")
    }
    return {"train_entities": train[roles.id_col].nunique(), "budgets": budgets, "timing": timing}


def print_results(results: dict[str, dict]) -> None:
    for name, result in results.items():
        budgets = result["budgets"]
        print(f"\n{name} ({result['train_entities']:,} train entities), per ε:")
        rows = [
            [eps, *(cell(figures["summary"][k], ".3g") for k in FIDELITY),
             *(cell(figures["privacy"][k], ".3g") for k in PRIVACY),
             cell(figures["spent"]["noise_multiplier"] if figures["spent"] else None, ".3g"),
             cell(figures["fit_seconds"], ".0f")]
            for eps, figures in budgets.items()
        ]  # fmt: skip
        print_table(["ε", *FIDELITY, *PRIVACY, "noise", "fit s"], rows)
    print("\nSeconds per training step, plain / private (same model and batch), and ratio:")
    timings = {name: result["timing"] for name, result in results.items()}
    print_seconds_ratios({name: (t["plain"], t["private"]) for name, t in timings.items()}, ".3f")


def private_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--epsilons",
        nargs="+",
        type=float,
        default=list(DEFAULT_EPSILONS),
        metavar="E",
        help="privacy budgets per entity, each beside training without privacy (ε = ∞)",
    )
    parser.add_argument(
        "--timing-steps", type=int, default=TIMING_STEPS, help="steps of the per-step timing"
    )


def main(argv: Sequence[str] | None = None) -> None:
    args = parse_args(
        argv,
        description=__doc__.splitlines()[0],
        datasets=DEFAULT_DATA_SETS,
        record=Path("out/bench_private.json"),
        steps=DEFAULT_STEPS,
        entities=DEFAULT_ENTITIES,
        extend=private_options,
    )
    if args.quick:
        args.timing_steps = QUICK_TIMING_STEPS
    results = {}
    for name in args.datasets:
        note(f"{name}: loading")
        data_set = DATA_SETS[name]
        results[name] = measure(load(data_set), data_set.roles, args)
    print_results(results)
    write_record(args.json, args, results)
    print(f"\nfigures written to {args.json}; {os.cpu_count()} CPU cores, seed {args.seed}")


if __name__ == "__main__":
    sys.exit(main())
