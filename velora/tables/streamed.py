"""Tables to train on, read whole or, for Parquet files larger than memory, a chunk of whole
entities at a time: checked and surveyed in one pass for what training needs of the whole
table (its time codec, number grids, longest entity), then streamed to training
(`velora.streaming`), which builds the model and fits its encoders on the first entities."""

from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pandas as pd
from tqdm import tqdm

from velora.streaming import ROWS_PER_CHUNK, SAMPLE_ENTITIES, EntityOrderError, ParquetEvents
from velora.tables.errors import TableError, warn
from velora.tables.fitted import (
    PreparedTable,
    numeric_columns,
    prepare_private_table,
    prepare_table,
)
from velora.tables.io import check_unique_columns, read_table
from velora.tables.precision import GridSurvey, NumberGrid
from velora.tables.recipe import longest_entity
from velora.tables.roles import TableRoles, roles_columns
from velora.tables.schema import PublicSchema
from velora.tables.times import TimeCodec, TimeSurvey, is_numeric_column

PARQUET_SUFFIXES = (".parquet", ".pq")

# A Parquet file of more rows than this streams unless told otherwise: read whole, a table
# of this many events takes several gigabytes while it is prepared for training.
STREAM_ROWS = 2_000_000


@dataclass
class TrainingInput:
    """The table a model is fitted on: a CSV or Parquet file read whole, or Parquet files
    streamed (`streamed`), of which only the column names are read until `prepared`.

    Attributes:
        name: the path as given, as messages name it.
        streamed: whether the table is read a chunk of whole entities at a time.
        columns: the table's columns, in its order.
        frame: the table read whole; None when streamed.
    """

    name: str
    streamed: bool
    columns: list[str]
    frame: pd.DataFrame | None = None

    @classmethod
    def open(cls, path: str | Path, *, stream: bool | None = None) -> "TrainingInput":
        """The table at `path`: streamed when `stream`, read whole when not, and by default
        streamed where it is a folder of Parquet files or a Parquet file of more than
        `STREAM_ROWS` rows. Raises `TableError` for a table that cannot be read so."""
        name, path = str(path), Path(path)
        if stream is None:
            stream = path.is_dir() or parquet_rows(path) > STREAM_ROWS
        if stream:
            return cls(name, True, parquet_columns(path))
        if path.is_dir():
            raise TableError(
                f"--no-stream reads one file whole, not the folder '{path}': give one of its "
                "Parquet files, or leave out --no-stream to stream them all"
            )
        frame = read_table(path)
        return cls(name, False, list(frame.columns), frame)

    def prepared(self, roles: TableRoles, *, schema: PublicSchema | None = None) -> PreparedTable:
        """The table ready to train on, its values checked (`TableRoles.check_values`); with
        a public `schema`, ready for private training (`prepare_private_table`)."""
        if self.frame is None:
            return prepare_parquet(self.name, roles)
        checked = roles.check_values(self.frame, self.name)
        if schema is not None:
            return prepare_private_table(checked, roles, schema)
        return prepare_table(checked, roles)


def parquet_rows(path: Path) -> int:
    """The rows of a Parquet file, from its footer; 0 for any other path."""
    import pyarrow.parquet as pq

    if path.suffix.lower() not in PARQUET_SUFFIXES or not path.is_file():
        return 0
    try:
        return pq.ParquetFile(path).metadata.num_rows
    except (OSError, ValueError):  # not Parquet after all: reading it whole says why
        return 0


def parquet_columns(path: str | Path) -> list[str]:
    """The columns of a Parquet file or a folder of them, from their schema (without the
    index pandas writes beside a frame's columns). Raises `TableError` where there are none
    to stream."""
    import pyarrow.dataset as ds

    path = Path(path)
    if not path.exists():
        raise TableError(f"no such file or folder: '{path}'")
    if path.is_file() and path.suffix.lower() not in PARQUET_SUFFIXES:
        raise TableError(
            f"--stream reads Parquet files, not '{path}': write the table as Parquet "
            "(e.g. pandas.read_csv(...).to_parquet(...)), or leave out --stream"
        )
    try:
        dataset = ds.dataset(str(path), format="parquet")
    except (OSError, ValueError) as error:  # Arrow's errors are among these
        raise TableError(f"cannot read '{path}': {str(error).splitlines()[0]}") from None
    if not dataset.files:
        raise TableError(f"the folder '{path}' holds no Parquet files; give one that does")
    index = (dataset.schema.pandas_metadata or {}).get("index_columns", [])
    columns = [name for name in dataset.schema.names if name not in index]
    check_unique_columns(columns, path)
    return columns


class RoleEvents(ParquetEvents):
    """The role columns of Parquet files, read a chunk of whole entities at a time, without
    the rows that have no id (counted in `rows_without_id`), and with the times as date-times
    where a `codec` is given: as the synthesizer learns them."""

    def __init__(
        self,
        path: str | Path,
        roles: TableRoles,
        *,
        codec: TimeCodec | None = None,
        columns: Sequence[str] | None = None,
        **options: Any,
    ) -> None:
        super().__init__(
            path, id_idx=roles.id_col, columns=columns or roles_columns(roles), **options
        )
        self.time_col = roles.time_col
        self.codec = codec
        self.rows_without_id = 0

    def row_frames(self) -> Iterator[pd.DataFrame]:
        for frame in super().row_frames():
            # Left out before entities are told apart, as a table read whole leaves them.
            missing = frame[self.id_idx].isna()
            if missing.any():
                self.rows_without_id += int(missing.sum())
                frame = frame[~missing].reset_index(drop=True)
            if self.codec is not None:
                frame[self.time_col] = self.codec.dates(frame[self.time_col])
            if len(frame):
                yield frame


def prepare_parquet(
    path: str | Path,
    roles: TableRoles,
    *,
    rows_per_chunk: int = ROWS_PER_CHUNK,
    sample_entities: int = SAMPLE_ENTITIES,
) -> PreparedTable:
    """Parquet files (one, or a folder of them, each entity's events in consecutive rows)
    ready to train on a chunk of whole entities at a time, after one pass that checks their
    values as `TableRoles.check_values` checks a table in memory and learns what training
    and sampling need of the whole table: the time codec, the number grids and the longest
    entity, as a table read whole gives them.

    The model is built, and its encoders and clusters fitted, on the first `sample_entities`
    entities (`ParquetEvents.sample_frame`); for tables of no more, as in memory.

    Raises
    ------
    TableError
        The values cannot be trained on, or an entity's events are not in consecutive rows.
    """
    name = str(path)
    raw = RoleEvents(path, roles, rows_per_chunk=rows_per_chunk)
    codec, grids, longest = _survey(raw, roles, name)
    # Resolved for the workers of a cluster, which may start elsewhere.
    events = RoleEvents(
        Path(path).resolve(),
        roles,
        codec=codec,
        rows_per_chunk=rows_per_chunk,
        sample_entities=sample_entities,
    )
    columns = [col for col in parquet_columns(path) if col in raw.columns]
    return PreparedTable(events, roles, codec, columns, grids, longest)


def _survey(
    raw: RoleEvents, roles: TableRoles, name: str
) -> tuple[TimeCodec, dict[str, NumberGrid], int]:
    times: TimeSurvey | None = None
    grids: dict[str, GridSurvey] = {}
    longest = 0
    # Shown on a terminal only, and gone when done: the table is read again to train.
    bar = tqdm(
        total=raw.dataset.count_rows(), unit="rows", desc="reading", leave=False, disable=None
    )
    try:
        for chunk in raw.entity_chunks():
            chunk = roles.check_values(chunk, name)
            time = chunk[roles.time_col]
            if times is None:
                offset = _least_number(raw, roles) if is_numeric_column(time) else 0.0
                times = TimeSurvey(time, offset=offset)
                grids = {col: GridSurvey() for col in numeric_columns(chunk, roles)}
            times.add(time, chunk[roles.id_col])
            for col, grid in grids.items():
                grid.add(chunk[col])
            longest = max(longest, longest_entity(chunk, roles))
            bar.update(len(chunk))
    except EntityOrderError as error:
        hint = "" if Path(raw.path).is_dir() else "; or read it whole with --no-stream"
        raise TableError(f"{str(error).removeprefix('ParquetEvents: ')}{hint}") from None
    finally:
        bar.close()
    if times is None:
        raise TableError(f"the id column '{roles.id_col}' of {name} holds no values")
    if raw.rows_without_id:
        warn(f"{raw.rows_without_id} rows of {name} without an id are left out")
    found = {col: grid.grid() for col, grid in grids.items()}
    return times.codec(), {col: grid for col, grid in found.items() if grid}, longest


def _least_number(raw: RoleEvents, roles: TableRoles) -> float:
    """The least time of a numeric time column, from which its times count (`TimeCodec`)."""
    ids_and_times = RoleEvents(
        raw.path, roles, columns=[roles.id_col, roles.time_col], rows_per_chunk=raw.rows_per_chunk
    )
    least = (frame[roles.time_col].min() for frame in ids_and_times.row_frames())
    return float(pd.Series(list(least), dtype=float).min())
