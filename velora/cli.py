"""The command line: `python -m velora synthesize ...`, `fit`, `sample`, `extend`, `impute`,
`report` and `rules`.

`synthesize` trains an `EventSynthesizer` on an event table and writes synthetic entities in
the same layout; `fit` saves the model instead (streaming Parquet tables larger than memory,
and training on a Ray cluster with --workers), and `sample` draws from it; `extend` continues
real entities and `impute` fills the missing cells of real events from it; `report` compares
a synthetic table with the real one, and `rules` finds the rules across events a table keeps,
for `report --rules` to check. The work is done by `velora.tables`; errors the user can
fix (`TableError`) are one line on stderr and exit code 2, with nothing written.
"""

import argparse
import contextlib
import functools
import signal
import sys
import threading
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any, NoReturn

import pandas as pd

from velora import tables
from velora.common.event_rules import MIN_SUPPORT
from velora.deprecation import moved_names
from velora.evaluation import roles as evaluation_roles
from velora.files import UnwritablePathError, atomic_write, before_commit, check_writable
from velora.quiet_start import import_tensorflow_quietly
from velora.streaming import SAMPLE_ENTITIES
from velora.tables.recipe import BATCH_SIZE
from velora.tables.roles import MIN_ENTITIES_TO_HOLD_OUT
from velora.tables.rules_file import (
    check_rules_against,
    check_rules_for,
    read_rules,
    rules_document,
)
from velora.tables.times import is_numeric_column

# Seeds NumPy and TensorFlow both take.
MAX_SEED = 2**32 - 1

# Options of `sample` that the shards of --workers cannot take: each draws its entities from
# the model alone.
UNSHARDED_OPTIONS = (
    "constants_from",
    "exogenous_from",
    "events_per_entity",
    "exact_numbers",
    "beyond_time_range",
)


class UsageError(tables.TableError):
    """A mistake in the command's arguments or inputs, reported as one line."""


class _Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line, like every other error of ours."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"error: {self.prog}: {message} (see {self.prog} --help)\n")


def build_parser() -> argparse.ArgumentParser:
    """The argument parser of `python -m velora`."""
    parser = _Parser(
        prog="python -m velora",
        description="Learn a generative model of an event table and synthesise new entities.",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    synth = _training_command(
        commands,
        "synthesize",
        help="train on an event table and write synthetic entities",
        description="Train an EventSynthesizer on INPUT (one row per event) and write "
        "synthetic entities, with ids synthetic-0001, ..., in the same layout.",
        seeded="training and synthesis",
    )
    _add_sampling_arguments(synth, entities_default=tables.DEFAULT_ENTITIES)
    synth.add_argument(
        "--holdout",
        type=_share,
        default=tables.DEFAULT_HOLDOUT,
        metavar="SHARE",
        help="with --report: the share of real entities kept out of training, which the "
        f"report compares with (default {tables.DEFAULT_HOLDOUT}; none for tables of fewer than "
        f"{MIN_ENTITIES_TO_HOLD_OUT} entities)",
    )
    synth.add_argument(
        "--report", metavar="DIR", help="also write the evaluation report into this folder"
    )
    synth.add_argument("--model", metavar="FILE", help="also save the trained model to FILE")
    synth.set_defaults(run=_run_synthesize)

    fit = _training_command(
        commands,
        "fit",
        help="train on an event table and save the model",
        description="Train an EventSynthesizer on INPUT (one row per event) and save it to "
        "a model file, to sample from with 'python -m velora sample'. A folder of Parquet "
        f"files, or a Parquet file of more than {tables.STREAM_ROWS:,} rows, is streamed "
        "(see --stream): memory then holds a chunk of it and the model, where a table read "
        "whole, which fits the model's encoders on all of it, takes upwards of 1.5 GB per "
        "million events. With --workers, training runs on a Ray cluster.",
        seeded="training",
        input_help="the real table: .csv, .parquet, or a folder of Parquet files",
    )
    fit.add_argument("--model", required=True, metavar="FILE", help="where to save the model")
    fit.add_argument(
        "--stream",
        action=argparse.BooleanOptionalAction,
        default=None,
        help="read INPUT a chunk of whole entities at a time instead of whole, for tables "
        "larger than memory: a Parquet file or a folder of them, each entity's events in "
        "consecutive rows (sorted by --id). Streamed, the model is built, and its encoders "
        f"and clusters are fitted, on the first {SAMPLE_ENTITIES:,} entities, and the training "
        "examples "
        "are kept on disk in a temporary folder (TMPDIR). Default: a folder, or a Parquet "
        f"file of more than {tables.STREAM_ROWS:,} rows, streams; --no-stream reads a file "
        "whole",
    )
    _add_cluster_arguments(
        fit,
        workers_help="train as N Ray Train workers, one CPU each, each a share of every "
        f"training batch of {BATCH_SIZE} entities (so N must divide it), "
        "on a local Ray cluster of N CPUs unless --address is given (needs pip install "
        "'velora[ray]'); every worker reads INPUT (streamed or sent whole, as without "
        "--workers) and the first saves --model, so on a cluster of several machines both "
        "must be on storage they share",
        purpose="train",
    )
    fit.set_defaults(run=_run_fit)

    sample = commands.add_parser(
        "sample",
        help="write synthetic entities from a saved model",
        description="Write synthetic entities, with ids synthetic-0001, ..., drawn from a "
        "model saved by 'python -m velora fit', in the layout of the table it learned; with "
        "--workers, as a folder of Parquet shard files sampled on a Ray cluster.",
    )
    sample.add_argument("model", metavar="MODEL", help="the model file")
    _add_sampling_arguments(
        sample,
        entities_default=None,
        output_help="where to write the synthetic table, .csv or .parquet; with --workers, "
        "the folder of its Parquet shard files (read back whole with pandas.read_parquet)",
    )
    sample.add_argument(
        "--constants-from",
        metavar="TABLE",
        help="a table of constant columns: one synthetic entity per row (per entity where it "
        "has the id column), drawn given its values; sets the number of entities",
    )
    sample.add_argument(
        "--exogenous-from",
        metavar="TABLE",
        help="for a model with exogenous columns: the table each synthetic entity takes them "
        "from, from an entity drawn at random",
    )
    sample.add_argument(
        "--seed",
        type=_seed,
        default=0,
        metavar="N",
        help="random seed of sampling (default 0)",
    )
    sample.add_argument(
        "--rules",
        metavar="FILE",
        help="a rules file (.json or .toml) of rules across events every entity keeps, in "
        "place of those the model was fitted with",
    )
    sample.add_argument(
        "--no-rules",
        action="store_true",
        help="keep none of the rules the model was fitted with",
    )
    _add_cluster_arguments(
        sample,
        workers_help="sample as N Ray tasks, each writing one Parquet shard file into the "
        "folder --output, on a local Ray cluster of N CPUs unless --address is given (needs "
        "pip install 'velora[ray]'); takes none of "
        + ", ".join(_option(name) for name in UNSHARDED_OPTIONS),
        purpose="sample",
    )
    sample.set_defaults(run=_run_sample)

    report = commands.add_parser(
        "report",
        help="compare a synthetic table with the real one",
        description="Write report.html (one self-contained page), report.md with PNG plots and "
        "report.json, comparing SYNTHETIC with REAL.",
    )
    report.add_argument("real", metavar="REAL", help="the real table, .csv or .parquet")
    report.add_argument("synthetic", metavar="SYNTHETIC", help="the synthetic table")
    _add_role_arguments(report)
    report.add_argument(
        "--training",
        metavar="TABLE",
        help="the real entities the synthetic table's generator was trained on (REAL then "
        "holds entities kept out of training); adds the privacy figures",
    )
    report.add_argument(
        "--seed",
        type=_seed,
        default=0,
        metavar="N",
        help="seed of the discriminator's folds (default 0)",
    )
    report.add_argument(
        "--rules",
        metavar="FILE",
        help="a rules file (.json or .toml, as 'python -m velora rules' writes): the report "
        "adds, per rule, the shares of synthetic and of real entities that break it",
    )
    report.add_argument(
        "--model",
        metavar="FILE",
        help="the model file the synthetic table was sampled from: a model trained privately "
        "(--epsilon) has the report state its ε and δ and what they cover",
    )
    report.add_argument(
        "--output", required=True, metavar="DIR", help="folder to write the report into"
    )
    report.set_defaults(run=_run_report)

    rules = commands.add_parser(
        "rules",
        help="find the rules across events that every entity of a table keeps",
        description="Print, as a rules file to edit and pass to 'report --rules', the rules "
        "across events (terminal, absorbing, never_decreases, never_increases, only_after, "
        "seen_transitions, min_gap) that every entity of TABLE keeps, each with the number of "
        "entities that could have broken it.",
    )
    rules.add_argument("input", metavar="TABLE", help="the real table, .csv or .parquet")
    _add_role_arguments(rules)
    rules.add_argument(
        "--min-support",
        type=_positive,
        default=MIN_SUPPORT,
        metavar="N",
        help=f"leave out rules fewer than N entities could have broken (default {MIN_SUPPORT})",
    )
    rules.add_argument(
        "--output", metavar="FILE", help="write the rules file here (.json) instead of printing it"
    )
    rules.set_defaults(run=_run_rules)

    extend = commands.add_parser(
        "extend",
        help="continue real entities with events drawn from a saved model",
        description="Write the next events of each entity of HISTORY (a table in the layout "
        "the model learned, rows in any order), drawn --draws times from a model saved by "
        "'python -m velora fit', given the entity's own events and constants: the new events "
        "only, with the entity's id and a 'draw' column.",
    )
    _add_continuation_arguments(extend, "HISTORY", "the real entities to continue")
    extend.add_argument(
        "--horizon",
        type=_positive,
        metavar="N",
        help="at most N new events per entity and draw (default: until the model ends the "
        "entity, after at least one)",
    )
    extend.add_argument(
        "--model-spread",
        action="store_true",
        help="keep the spread of the model's draws of numbers; by default it is set so that "
        "the model's one-step forecasts of HISTORY's own events hold 80%% of them in their "
        "central 80%%",
    )
    extend.set_defaults(run=_run_extend)

    impute = commands.add_parser(
        "impute",
        help="fill the missing cells of real events with draws from a saved model",
        description="Write TABLE (in the layout the model learned) --draws times over, with "
        "a 'draw' column, each missing cell of an event column drawn from a model saved by "
        "'python -m velora fit' given the entity's constants and its events before; every "
        "other cell as it was read.",
    )
    _add_continuation_arguments(impute, "TABLE", "the real table with missing cells")
    impute.set_defaults(run=_run_impute)
    return parser


def _add_continuation_arguments(parser: argparse.ArgumentParser, name: str, help: str) -> None:
    parser.add_argument("model", metavar="MODEL", help="the model file")
    parser.add_argument("input", metavar=name, help=f"{help}, .csv or .parquet")
    parser.add_argument(
        "--draws", type=_positive, default=1, metavar="N", help="draws of each entity (default 1)"
    )
    parser.add_argument(
        "--seed", type=_seed, default=0, metavar="N", help="random seed of the draws (default 0)"
    )
    parser.add_argument(
        "--exact-numbers",
        action="store_true",
        help="write numbers as the model draws them, not at the real columns' precision",
    )
    parser.add_argument(
        "--output", required=True, metavar="FILE", help="where to write it, .csv or .parquet"
    )


def _training_command(
    commands: "argparse._SubParsersAction",
    name: str,
    *,
    help: str,
    description: str,
    seeded: str,
    input_help: str = "the real table, .csv or .parquet",
) -> argparse.ArgumentParser:
    """A command that trains on the table INPUT, with the role and training options."""
    parser = commands.add_parser(name, help=help, description=description)
    parser.add_argument("input", metavar="INPUT", help=input_help)
    _add_role_arguments(parser)
    parser.add_argument(
        "--exogenous",
        nargs="+",
        default=[],
        metavar="COL",
        help="columns given to the model at every step; each synthetic "
        "entity takes them from a real entity drawn at random",
    )
    parser.add_argument(
        "--sample",
        nargs="+",
        default=[],
        metavar="COL",
        help="columns whose values are clustered and drawn from their cluster",
    )
    parser.add_argument(
        "--steps",
        type=_positive,
        default=tables.DEFAULT_STEPS,
        metavar="N",
        help=f"training steps (default {tables.DEFAULT_STEPS})",
    )
    parser.add_argument(
        "--seed", type=_seed, default=0, metavar="N", help=f"random seed of {seeded} (default 0)"
    )
    parser.add_argument(
        "--rules",
        metavar="FILE",
        help="a rules file (.json or .toml, as 'python -m velora rules' writes) of rules "
        "across events that every synthetic entity keeps by construction; saved with the "
        "model, which then keeps them in every sample",
    )
    private = parser.add_argument_group(
        "private training",
        "Differential privacy per entity: how much any one entity (all its events) can "
        "change the model is bounded by epsilon. The model is built from --schema, the "
        "table's public categories, ranges and times, instead of the table.",
    )
    private.add_argument(
        "--epsilon",
        type=_budget,
        metavar="E",
        help="train privately with this budget per entity (more than 0; 1 to 10 is usual)",
    )
    private.add_argument(
        "--delta",
        type=_probability,
        metavar="D",
        help="the chance of exceeding epsilon (default 1 / (10 x entities))",
    )
    private.add_argument(
        "--clip-norm",
        type=_budget,
        default=1.0,
        metavar="C",
        help="the largest gradient one entity contributes to a step (default 1)",
    )
    private.add_argument(
        "--schema",
        metavar="FILE",
        help="the public schema (.json or .toml) private training builds the model from: "
        "max_events and, per column, its categories, its low and high, or (times) first and last",
    )
    return parser


def _add_sampling_arguments(
    parser: argparse.ArgumentParser,
    entities_default: int | None,
    output_help: str = "where to write the synthetic table, .csv or .parquet",
) -> None:
    parser.add_argument(
        "--entities",
        type=_positive,
        default=entities_default,
        metavar="N",
        help=f"synthetic entities to write (default {tables.DEFAULT_ENTITIES})",
    )
    parser.add_argument(
        "--events-per-entity",
        type=_positive,
        metavar="N",
        help="events of every synthetic entity (default: each entity ends where the "
        "model, which learns where real entities end, ends it; for tables of entities "
        "longer than 100 events, lengths are drawn from the real entities')",
    )
    parser.add_argument(
        "--exact-numbers",
        action="store_true",
        default=None,
        help="write numbers as the model draws them, not at the real columns' precision",
    )
    parser.add_argument(
        "--beyond-time-range",
        action="store_true",
        default=None,
        help="keep synthetic events after the real table's last time, where entities otherwise end",
    )
    parser.add_argument("--output", required=True, metavar="PATH", help=output_help)


def _add_cluster_arguments(
    parser: argparse.ArgumentParser, *, workers_help: str, purpose: str
) -> None:
    parser.add_argument("--workers", type=_positive, metavar="N", help=workers_help)
    parser.add_argument(
        "--address",
        metavar="ADDR",
        help=f"with --workers: the Ray cluster to {purpose} on ('auto', ray://HOST:10001 or "
        "HOST:PORT) instead of a local one",
    )


def _add_role_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--id", required=True, metavar="COL", help="the entity id column")
    parser.add_argument(
        "--time",
        required=True,
        metavar="COL",
        help="the time column: date text, date-times or numbers",
    )
    parser.add_argument(
        "--events",
        nargs="+",
        default=[],
        metavar="COL",
        help="columns that change from event to event (default: every column "
        "not named in another role)",
    )
    parser.add_argument(
        "--constants",
        nargs="+",
        default=[],
        metavar="COL",
        help="columns that hold one value per entity",
    )


def _budget(text: str) -> float:
    return _number_between(text, 0.0, float("inf"), "a number more than 0")


def _probability(text: str) -> float:
    return _number_between(text, 0.0, 1.0, "a number between 0 and 1")


def _number_between(text: str, low: float, high: float, wording: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not low < value < high:
        raise argparse.ArgumentTypeError(f"must be {wording}, not {text!r}")
    return value


def _privacy_of(args: argparse.Namespace) -> "tuple[Any, tables.PublicSchema | None]":
    """The private training asked for and its public schema, or (None, None)."""
    given = [_option(name) for name in ("delta", "schema") if getattr(args, name) is not None]
    if args.epsilon is None:
        if given:
            raise UsageError(f"{', '.join(given)} set how to train privately; add --epsilon E")
        return None, None
    if args.schema is None:
        raise UsageError(
            "--epsilon builds the model from the table's public schema; give --schema FILE "
            "(max_events and each column's categories, range or first and last time)"
        )
    from velora.config import PrivateTraining

    privacy = PrivateTraining(epsilon=args.epsilon, delta=args.delta, clip_norm=args.clip_norm)
    return privacy, tables.PublicSchema.read(args.schema)


def _positive(text: str) -> int:
    return _whole_number(text, 1, None)


def _seed(text: str) -> int:
    return _whole_number(text, 0, MAX_SEED)


def _whole_number(text: str, least: int, most: int | None) -> int:
    value = int(text)
    if value < least or (most is not None and value > most):
        bounds = f"from {least} to {most}" if most is not None else f"at least {least}"
        raise argparse.ArgumentTypeError(f"must be {bounds}, not {value}")
    return value


def _share(text: str) -> float:
    value = float(text)
    if not 0 <= value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 0 and below 1, not {value}")
    return value


def _roles_of(args: argparse.Namespace, columns: Sequence[str]) -> tables.TableRoles:
    roles = tables.TableRoles(
        args.id, args.time, args.events, args.constants, args.exogenous, args.sample
    ).with_default_events(columns)
    roles.check_against(pd.DataFrame(columns=columns), args.input)
    return roles


def _rules_of(args: argparse.Namespace) -> list:
    return read_rules(args.rules) if args.rules else []


def _run_fit(args: argparse.Namespace) -> None:
    _check_address(args)
    if args.workers is not None:
        tables.check_workers(args.workers)
    privacy, schema = _privacy_of(args)
    if privacy is not None and (args.workers is not None or args.stream):
        raise UsageError(
            "--epsilon trains in this process on a table read whole; leave out --workers "
            "and --stream"
        )
    source = tables.TrainingInput.open(args.input, stream=False if privacy else args.stream)
    roles = _roles_of(args, source.columns)
    rules = _rules_of(args)
    check_writable(args.model, folder=False, inputs=[args.input])
    prepared = source.prepared(roles, schema=schema).with_rules(rules)
    if args.workers is None:
        fitted = prepared.fit(steps=args.steps, seed=args.seed, privacy=privacy)
        model = fitted.save(args.model)
        _print_guarantee(fitted)
    else:
        from velora import distributed

        with _cluster(args, training=True):
            distributed.fit_table(
                prepared,
                args.model,
                workers=args.workers,
                steps=args.steps,
                seed=args.seed,
            )
        model = Path(args.model)
    print(f"Model: {model}")
    print(f"Sample from it with: python -m velora sample {args.model} --entities N --output OUT")


def _check_address(args: argparse.Namespace) -> None:
    if args.address is not None and args.workers is None:
        raise UsageError("--address names the Ray cluster of --workers: give --workers N too")


@contextlib.contextmanager
def _cluster(args: argparse.Namespace, *, training: bool = False) -> Iterator[None]:
    """The Ray cluster of --workers for the block: the one at --address, else a local one of
    N CPUs. Ray missing or the cluster out of reach is a usage error."""
    from velora import distributed

    with contextlib.ExitStack() as cluster:
        try:
            cluster.enter_context(
                distributed.connected(args.address, cpus=args.workers, training=training)
            )
        except (ImportError, ConnectionError) as error:
            raise UsageError(str(error)) from None
        yield


def _run_sample(args: argparse.Namespace) -> None:
    if args.workers is not None:
        _run_sample_on_workers(args)
        return
    _check_address(args)
    output = Path(args.output)
    inputs = [args.model, *filter(None, [args.constants_from, args.exogenous_from])]
    tables.check_table_output(output, inputs=inputs)
    fitted = tables.FittedTable.load(args.model)
    rules = _sampled_rules(args, fitted)
    constants = None
    entities = args.entities
    if args.constants_from:
        constants = _constants_from(
            tables.read_table(args.constants_from), fitted, args.constants_from
        )
        if entities is not None and entities != len(constants):
            raise UsageError(
                f"--entities {entities} but '{args.constants_from}' gives constants for "
                f"{len(constants)} entities; leave --entities out"
            )
        entities = len(constants)
    entities = tables.DEFAULT_ENTITIES if entities is None else entities
    donors = tables.read_table(args.exogenous_from) if args.exogenous_from else None
    if donors is not None:
        for col in [fitted.roles.id_col, *fitted.roles.exog_cols]:
            if col not in donors.columns:
                raise UsageError(f"unknown column '{col}' in {args.exogenous_from}")
    chunks = tables.sample_tables(
        fitted,
        entities=entities,
        seed=args.seed,
        events_per_entity=args.events_per_entity,
        donors=donors,
        constants=constants,
        exact_numbers=bool(args.exact_numbers),
        beyond_time_range=bool(args.beyond_time_range),
        rules=rules,
    )
    written = tables.write_chunks(tables.with_progress(chunks, entities, fitted.roles), output)
    print(f"Synthetic table: {written}")


def _sampled_rules(args: argparse.Namespace, fitted: tables.FittedTable) -> list | None:
    """The rules of --rules (checked against the model's table) or --no-rules; None for
    those the model was fitted with."""
    if args.no_rules and args.rules:
        raise UsageError("--rules and --no-rules contradict each other: give one of them")
    if args.no_rules:
        return []
    if not args.rules:
        return None
    rules = read_rules(args.rules)
    check_rules_for(rules, fitted.roles)
    return rules


def _run_sample_on_workers(args: argparse.Namespace) -> None:
    from velora import distributed

    _check_shardable(args)
    output = Path(args.output)
    check_writable(output, folder=True, inputs=[args.model])
    _check_holds_no_shards(output)
    # A file that `fit` did not save fails here, in one line.
    rules = _sampled_rules(args, tables.FittedTable.load(args.model))
    entities = tables.DEFAULT_ENTITIES if args.entities is None else args.entities
    with _cluster(args):
        files = distributed.sample(
            args.model,
            entities,
            shards=args.workers,
            seed=args.seed,
            output=output,
            chunk_size=tables.SAMPLE_CHUNK,
            rules=rules,
        )
    print(f"Synthetic table: {output} (Parquet shard files: {len(files)})")


def _check_shardable(args: argparse.Namespace) -> None:
    for name in UNSHARDED_OPTIONS:
        if getattr(args, name) is not None:
            raise UsageError(
                f"{_option(name)} cannot be used with --workers: each shard draws its entities "
                f"from the model alone; leave out {_option(name)} or --workers"
            )
    if Path(args.output).suffix.lower() == ".csv":
        raise UsageError(
            f"--workers writes a folder of Parquet shard files, not the CSV file "
            f"'{args.output}': give --output a folder"
        )


def _check_holds_no_shards(output: Path) -> None:
    """Refuse a folder with shard files already: read back with the new ones, they would make
    one table."""
    shards = sorted(output.glob("part-*.parquet")) if output.is_dir() else []
    if shards:
        raise UsageError(
            f"'{output}' holds shard files already ({shards[0].name}, ...); remove them or "
            "give --output another folder"
        )


def _option(name: str) -> str:
    return "--" + name.replace("_", "-")


def _constants_from(table: pd.DataFrame, fitted: tables.FittedTable, name: str) -> pd.DataFrame:
    """One row of constants per wanted entity: the first row of each entity where the table
    has the id column, else every row."""
    roles = fitted.roles
    given = [col for col in roles.const_cols if col in table.columns]
    if not given:
        raise UsageError(
            f"'{name}' holds none of the model's constant columns ({', '.join(roles.const_cols)})"
            if roles.const_cols
            else "the model has no constant columns to give: leave --constants-from out"
        )
    if roles.id_col in table.columns:
        table = table.groupby(roles.id_col, sort=False).head(1)
    return table[given].reset_index(drop=True)


def _run_synthesize(args: argparse.Namespace) -> None:
    real = tables.read_table(args.input)
    roles = _roles_of(args, real.columns)
    output = Path(args.output)
    tables.check_table_output(output, inputs=[args.input])
    if args.report:
        check_writable(args.report, folder=True, inputs=[args.input, args.output])
    if args.model:
        check_writable(args.model, folder=False, inputs=[args.input, args.output])
    privacy, schema = _privacy_of(args)
    real = roles.check_values(real, args.input)
    share = args.holdout if args.report else 0.0
    training, held_out = tables.hold_out(real, roles.id_col, share, seed=args.seed)
    fitted = tables.fit_table(
        training,
        roles,
        steps=args.steps,
        seed=args.seed,
        rules=_rules_of(args),
        privacy=privacy,
        schema=schema,
    )
    _print_guarantee(fitted)
    if args.model:
        print(f"Model: {fitted.save(args.model)}")
    synthetic = tables.sample_table(
        fitted,
        progress=True,
        entities=args.entities,
        seed=args.seed,
        events_per_entity=args.events_per_entity,
        donors=training,
        exact_numbers=bool(args.exact_numbers),
        beyond_time_range=bool(args.beyond_time_range),
    )
    print(f"Synthetic table: {tables.write_table(synthetic, output)}")
    if not args.report:
        return
    reference, trained_on = held_out, training
    if held_out is None:
        print("No real entity is kept out of training: the report compares with those trained on")
        reference, trained_on = training, None
    report = evaluation_roles.report_on(
        reference,
        synthetic,
        roles,
        args.report,
        training=trained_on,
        seed=args.seed,
        guarantee=fitted.synthesizer.config.private,
    )
    print(report.summary())


def _print_guarantee(fitted: tables.FittedTable) -> None:
    private = fitted.synthesizer.config.private
    if private is not None:
        from velora.common.private_training import described

        print(described(private))


def _run_report(args: argparse.Namespace) -> None:
    real, synthetic = tables.read_table(args.real), tables.read_table(args.synthetic)
    training = tables.read_table(args.training) if args.training else None
    roles = tables.TableRoles(args.id, args.time, args.events, args.constants)
    roles.with_default_events(real.columns)
    inputs = {args.real: real, args.synthetic: synthetic}
    if training is not None:
        inputs[args.training] = training
    for name, table in inputs.items():
        roles.check_against(table, name)
        _check_kinds_match(real, table, roles, args.real, name)
    rules = read_rules(args.rules) if args.rules else []
    for name, table in inputs.items():
        check_rules_against(rules, table.columns, name)
    guarantee = (
        tables.FittedTable.load(args.model).synthesizer.config.private if args.model else None
    )
    check_writable(args.output, folder=True, inputs=list(inputs))
    report = evaluation_roles.report_on(
        real,
        synthetic,
        roles,
        args.output,
        training=training,
        seed=args.seed,
        rules=rules,
        guarantee=guarantee,
    )
    print(report.summary())


def _run_rules(args: argparse.Namespace) -> None:
    table = tables.read_table(args.input)
    roles = tables.TableRoles(args.id, args.time, args.events, args.constants)
    roles = roles.with_default_events(table.columns)
    roles.check_against(table, args.input)
    if args.output is not None:
        if Path(args.output).suffix.lower() != ".json":
            raise UsageError(f"--output '{args.output}' must end in .json")
        check_writable(args.output, folder=False, inputs=[args.input])
    table = roles.check_values(table, args.input)
    found = evaluation_roles.rules_of(table, roles, min_support=args.min_support)
    document = rules_document(found)
    if args.output is None:
        print(document, end="")
        return
    with atomic_write(Path(args.output)) as temporary:
        temporary.write_text(document)
    print(f"Rules: {args.output} ({len(found)} rules)")


def _run_extend(args: argparse.Namespace) -> None:
    _run_continuation(
        args, tables.extend_table, horizon=args.horizon, calibrate=not args.model_spread
    )


def _run_impute(args: argparse.Namespace) -> None:
    _run_continuation(args, tables.impute_table)


def _run_continuation(args: argparse.Namespace, continue_table, **options) -> None:
    output = Path(args.output)
    tables.check_table_output(output, inputs=[args.model, args.input])
    fitted = tables.FittedTable.load(args.model)
    table = tables.read_table(args.input)
    written = continue_table(
        fitted,
        table,
        draws=args.draws,
        seed=args.seed,
        exact_numbers=args.exact_numbers,
        progress=True,
        **options,
    )
    print(f"Written: {tables.write_table(written, output)}")


def _check_kinds_match(
    real: pd.DataFrame, other: pd.DataFrame, roles: tables.TableRoles, real_name: str, name: str
) -> None:
    for col in [*roles.event_cols, *roles.const_cols]:
        if is_numeric_column(real[col]) and not is_numeric_column(other[col]):
            raise UsageError(
                f"column '{col}' holds numbers in {real_name} but not in {name}; compare "
                "tables whose columns hold the same kinds of values"
            )


# The commands that train or run a model, and so load TensorFlow.
COMMANDS_OF_THE_MODEL = ("synthesize", "fit", "sample", "extend", "impute")


class Terminated(BaseException):
    """SIGTERM (what `timeout` and schedulers send) as an exception, so that the writes in
    progress remove their temporary files on the way out, as on Ctrl-C."""


# The exit codes of a command stopped by a signal: 128 plus the signal's number.
INTERRUPTED_EXIT = {KeyboardInterrupt: 128 + signal.SIGINT, Terminated: 128 + signal.SIGTERM}
STOP_OF_SIGNAL = {signal.SIGINT: KeyboardInterrupt, signal.SIGTERM: Terminated}

# How soon a stop that could not unwind (see `_Stops`) is delivered again.
STOP_RETRY_SECONDS = 0.05


class _Stops:
    """Ctrl-C and SIGTERM as exceptions, raised where they can unwind.

    An exception raised while TensorFlow traces a graph comes out of its C++ as some other
    error, or as none with a traceback printed on the way; one raised in a finaliser or a
    weak reference's callback is printed and dropped. A stop that arrives then, or is dropped
    so, is sent again shortly, until it can unwind the command.
    """

    def __init__(self) -> None:
        self._signum: int | None = None

    @property
    def received(self) -> type[BaseException] | None:
        """The stop that came, if one did."""
        return STOP_OF_SIGNAL.get(self._signum)

    def handle(self, signum: int, frame: object) -> None:
        self._signum = signum
        if _tracing_a_graph():
            self._send_again()
            return
        raise self.received()

    def _raise_pending(self) -> None:
        # A stop still waiting when an output is about to be final was lost on its way.
        if self.received is not None:
            raise self.received()

    def _send_again(self) -> None:
        main_thread = threading.main_thread().ident
        resend = threading.Timer(
            STOP_RETRY_SECONDS, signal.pthread_kill, (main_thread, self._signum)
        )
        resend.daemon = True
        resend.start()

    def _unraisable(self, previous: Callable[[Any], None], unraisable: Any) -> None:
        if self.received is not None and isinstance(unraisable.exc_value, self.received):
            self._send_again()
            return
        previous(unraisable)

    @contextlib.contextmanager
    def installed(self) -> Iterator[None]:
        # Only the main thread may set handlers; elsewhere the signals keep their behaviour.
        # A SIGINT that is ignored (a shell's background job) stays ignored.
        if threading.current_thread() is not threading.main_thread():
            yield
            return
        previous = {
            signum: signal.getsignal(signum)
            for signum in STOP_OF_SIGNAL
            if signal.getsignal(signum) is not signal.SIG_IGN
        }
        for signum in previous:
            signal.signal(signum, self.handle)
        previous_hook = sys.unraisablehook
        sys.unraisablehook = functools.partial(self._unraisable, previous_hook)
        before_commit.append(self._raise_pending)
        try:
            yield
        finally:
            before_commit.remove(self._raise_pending)
            sys.unraisablehook = previous_hook
            for signum, handler in previous.items():
                signal.signal(signum, handler)


def _tracing_a_graph() -> bool:
    tensorflow = sys.modules.get("tensorflow")
    return tensorflow is not None and tensorflow.inside_function()


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit code (2 for a usage error, 130 and 143 for a
    command stopped by Ctrl-C or SIGTERM, which write nothing)."""
    args = build_parser().parse_args(argv)
    stops = _Stops()
    try:
        with stops.installed():
            if args.command in COMMANDS_OF_THE_MODEL:
                import_tensorflow_quietly()
            args.run(args)
    except (tables.TableError, UnwritablePathError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 2
    except BaseException:
        # Whatever a stop turned into on its way out of native code, it was the stop.
        if stops.received is None:
            raise
        print("interrupted", file=sys.stderr)
        return INTERRUPTED_EXIT[stops.received]
    return 0


# Names that moved to `velora.tables` (and `velora.evaluation.roles`), found here for one
# release more.
__getattr__ = moved_names(
    __name__,
    {
        **dict.fromkeys(tables.__all__, "velora.tables"),
        "evaluate_roles": "velora.evaluation.roles",
        "report_on": "velora.evaluation.roles",
        "parse_time": "velora.tables.times",
    },
)
