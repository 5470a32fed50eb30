"""TabularARGN (the `mostlyai-engine` package) on an event table, as the peer benchmarks run it.

Two models of the engine, trained through its functional API (split, analyze, encode, train,
generate) in workspaces under a temporary folder:

- a flat model of the constants, one row per entity (its id and constant columns);
- a sequential model of the events, each entity's rows in time order, given its constants
  (the constants table is the context, the id its key).

Synthesis draws the constants of N entities from the first, then their events from the second;
the events per entity are the sequential model's own. A date-time time column is encoded as the
engine's relative date-time; a numeric one is handed over as each entity's first time followed
by the gaps between its events, and summed back after sampling, so that the model sees the
within-entity structure rather than absolute positions.

Training stops at the engine's own early stopping or at a wall-clock budget, whichever comes
first. Everything else is the engine's default, its value protection among it: categories rare
in the training entities come back as "_RARE_". The engine needs torch, so this module runs
in the peer environment (.venv-peers). It is imported by bench_peers.py and run as a script by
bench_fidelity.py:

    python benchmarks/peers/tabular_argn.py --input train.parquet --roles roles.json \\
        --entities N --seed S [--max-seconds X] --output synth.parquet [--seconds seconds.json]

where roles.json holds {"id_col", "time_col", "event_cols", "const_cols"}. The helpers that
rebuild times and dtypes need only pandas.
"""

import argparse
import json
import sys
import tempfile
import time
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import NamedTuple

import numpy as np
import pandas as pd

__all__ = ["Roles", "Synthesis", "engine_module", "from_gaps", "in_layout", "synthesize", "to_gaps"]

# The flat model of the constants is small and stops early on its own; this share of the budget
# caps it, and the sequential model has the rest.
CONSTANTS_SHARE = 0.25
# The least training time handed to the engine, so that a budget spent on preparing the data
# still trains a little.
MIN_TRAINING_SECONDS = 1.0


@dataclass(frozen=True)
class Roles:
    """The columns of an event table by role, as the benchmarks give them."""

    id_col: str
    time_col: str
    event_cols: list[str]
    const_cols: list[str] = field(default_factory=list)

    def columns(self) -> list[str]:
        return [self.id_col, self.time_col, *self.event_cols, *self.const_cols]

    @classmethod
    def of(cls, roles: object) -> "Roles":
        """From a mapping (the script's JSON) or any object with these attributes."""
        get = roles.get if isinstance(roles, Mapping) else lambda name: getattr(roles, name)
        return cls(
            get("id_col"),
            get("time_col"),
            list(get("event_cols")),
            list(get("const_cols") or []),
        )


class Synthesis(NamedTuple):
    table: pd.DataFrame
    fit_seconds: float
    sample_seconds: float


# --- times and dtypes, without the engine ----------------------------------------------------


def to_gaps(times: pd.Series, ids: pd.Series) -> pd.Series:
    """Each entity's first time, then the gap to its previous event; rows in time order within
    each entity, the entities' rows together."""
    first = ~ids.duplicated()
    return times.groupby(ids.to_numpy(), sort=False).diff().where(~first, times)


def from_gaps(gaps: pd.Series, ids: pd.Series) -> pd.Series:
    """The times whose `to_gaps` the gaps are: running sums within each entity."""
    return gaps.groupby(ids.to_numpy(), sort=False).cumsum()


def in_layout(synthetic: pd.DataFrame, like: pd.DataFrame) -> pd.DataFrame:
    """The synthetic table with the columns of `like`, in its order and, where the values allow,
    its dtypes (an integer column with missing values stays float)."""
    columns = {}
    for name, dtype in like.dtypes.items():
        values = synthetic[name]
        if pd.api.types.is_datetime64_any_dtype(dtype):
            values = pd.to_datetime(values).astype(dtype)
        elif pd.api.types.is_bool_dtype(dtype):
            if values.notna().all():
                values = values.map(lambda v: v in (True, "True", "true", 1, "1")).astype(dtype)
        elif pd.api.types.is_integer_dtype(dtype):
            numbers = pd.to_numeric(values, errors="coerce")
            if numbers.notna().all():
                values = numbers.round().astype(dtype)
        elif pd.api.types.is_float_dtype(dtype):
            values = pd.to_numeric(values, errors="coerce").astype(dtype)
        elif isinstance(dtype, pd.CategoricalDtype | pd.StringDtype):
            values = values.astype(dtype)
        elif pd.api.types.is_object_dtype(dtype):
            # The engine returns text as pandas' string dtype; its missing values as NaN here.
            values = values.astype(object).where(values.notna(), np.nan)
        columns[name] = values
    return pd.DataFrame(columns).reset_index(drop=True)


def encoding(column: pd.Series) -> str:
    """The engine's encoding of a non-key column: numbers as numbers, date-times as date-times,
    everything else (flags among them) as categories."""
    if pd.api.types.is_datetime64_any_dtype(column):
        return "TABULAR_DATETIME"
    if pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column):
        return "TABULAR_NUMERIC_AUTO"
    return "TABULAR_CATEGORICAL"


def synthetic_ids(like: pd.Series, count: int) -> np.ndarray:
    """`count` new ids in the dtype of the real ones where that is an integer, else text."""
    if pd.api.types.is_integer_dtype(like):
        return np.arange(1, count + 1, dtype=like.dtype)
    return np.array([f"argn-{k:06d}" for k in range(1, count + 1)], dtype=object)


# --- the engine -------------------------------------------------------------------------------


def engine_module():
    """The engine, or an exit that says where to get it."""
    try:
        import mostlyai.engine as engine
    except ImportError as error:
        raise SystemExit(
            f"tabular_argn: the peer is not installed ({error}); run `make bench-peers`, which "
            "creates its environment .venv-peers from benchmarks/peers/requirements.txt."
        ) from error
    return engine


def _fit(engine, workspace: Path, deadline: float, seed: int, **split_args) -> None:
    """One model of the engine, its training to stop by `deadline` (a `time.perf_counter`)."""
    engine.set_random_state(seed)
    engine.split(workspace_dir=workspace, **split_args)
    engine.analyze(workspace_dir=workspace)
    engine.encode(workspace_dir=workspace)
    limit = {}
    if np.isfinite(deadline):
        # The budget left once the data are prepared, so that preparing counts against it.
        seconds = max(deadline - time.perf_counter(), MIN_TRAINING_SECONDS)
        limit["max_training_time"] = seconds / 60
    engine.train(workspace_dir=workspace, device="cpu", **limit)


def _generated(workspace: Path) -> pd.DataFrame:
    return pd.read_parquet(workspace / "SyntheticData")


def synthesize(
    train: pd.DataFrame,
    roles: object,
    entities: int,
    *,
    seed: int = 0,
    max_seconds: float | None = None,
    ids: np.ndarray | None = None,
) -> Synthesis:
    """TabularARGN fitted on `train`, then `entities` synthetic entities in its layout.

    Args:
        train: the real entities, one row per event.
        roles: the columns by role (a `Roles`, a mapping or an object with its attributes).
        entities: how many entities to synthesise.
        seed: the engine's random state.
        max_seconds: the wall-clock budget of the whole fit (both models); None for the
            engine's own limit.
        ids: the synthetic entities' ids (default: 1..N if the ids are integers, else text).
    """
    roles = Roles.of(roles)
    engine = engine_module()
    id_col, time_col = roles.id_col, roles.time_col
    table = train.sort_values([id_col, time_col], kind="stable", ignore_index=True)
    numeric_time = not pd.api.types.is_datetime64_any_dtype(table[time_col])
    constants = table.drop_duplicates(id_col)[[id_col, *roles.const_cols]]
    events = table[[id_col, time_col, *roles.event_cols]].copy()
    if numeric_time:
        events[time_col] = to_gaps(events[time_col].astype(float), events[id_col])
    event_types = {name: encoding(events[name]) for name in [time_col, *roles.event_cols]}
    if not numeric_time:
        event_types[time_col] = "TABULAR_DATETIME_RELATIVE"
    ids = synthetic_ids(table[id_col], entities) if ids is None else np.asarray(ids)
    budget = np.inf if max_seconds is None else max_seconds

    with tempfile.TemporaryDirectory(prefix="tabular-argn-") as folder:
        flat, sequential = Path(folder) / "constants", Path(folder) / "events"
        began = time.perf_counter()
        if roles.const_cols:
            _fit(
                engine, flat, began + CONSTANTS_SHARE * budget, seed,
                tgt_data=constants, tgt_primary_key=id_col,
                tgt_encoding_types={name: encoding(constants[name]) for name in roles.const_cols},
            )  # fmt: skip
        _fit(
            engine, sequential, began + budget, seed,
            tgt_data=events, tgt_context_key=id_col, tgt_encoding_types=event_types,
            ctx_data=constants, ctx_primary_key=id_col,
            ctx_encoding_types={name: encoding(constants[name]) for name in roles.const_cols},
        )  # fmt: skip
        fit_seconds = time.perf_counter() - began

        began = time.perf_counter()
        if roles.const_cols:
            engine.set_random_state(seed)
            engine.generate(workspace_dir=flat, sample_size=entities, device="cpu")
            context = _generated(flat).head(entities).assign(**{id_col: ids})
        else:
            context = pd.DataFrame({id_col: ids})
        engine.set_random_state(seed)
        engine.generate(workspace_dir=sequential, ctx_data=context, device="cpu")
        sampled = _generated(sequential)
        # The generated rows keep the order the model drew them in, so the times are summed
        # back in that order: events out of order stay out of order.
        if numeric_time:
            gaps = pd.to_numeric(sampled[time_col], errors="coerce")
            sampled[time_col] = from_gaps(gaps, sampled[id_col])
        synthetic = sampled.merge(context, on=id_col, how="left", validate="many_to_one")
        # The engine deals out one step of every entity at a time; an entity's rows together.
        synthetic = synthetic.sort_values(id_col, kind="stable")
        # The input's columns that have a role, in its order.
        synthetic = in_layout(synthetic, train[[c for c in train.columns if c in roles.columns()]])
        sample_seconds = time.perf_counter() - began
    return Synthesis(synthetic, fit_seconds, sample_seconds)


# --- the script ---------------------------------------------------------------------------------


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--input", type=Path, required=True, help="the train table (Parquet)")
    parser.add_argument("--roles", type=Path, required=True, help="the roles (JSON)")
    parser.add_argument("--entities", type=int, required=True, help="entities to synthesise")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument(
        "--max-seconds", type=float, default=None, help="wall-clock budget of the fit"
    )
    parser.add_argument("--output", type=Path, required=True, help="the synthetic table")
    parser.add_argument("--seconds", type=Path, default=None, help="fit and sample seconds (JSON)")
    args = parser.parse_args(argv)
    roles = Roles.of(json.loads(args.roles.read_text()))
    result = synthesize(
        pd.read_parquet(args.input),
        roles,
        args.entities,
        seed=args.seed,
        max_seconds=args.max_seconds,
    )
    result.table.to_parquet(args.output, index=False)
    if args.seconds is not None:
        seconds = {"fit": result.fit_seconds, "sample": result.sample_seconds}
        args.seconds.write_text(json.dumps(seconds) + "\n")


if __name__ == "__main__":
    sys.exit(main())
