"""`fit` on tables larger than memory and on a Ray cluster: Parquet streamed a chunk of whole
entities at a time into the same layout a table read whole gives, and the one-line refusals
of what cannot be done so."""

import importlib
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

from velora import cli, tables
from velora.tables import streamed
from velora.tables.times import parse_time

from .test_cli import FLIGHTS, ROLES, run_failing

WHEN = pd.to_datetime(FLIGHTS["when"])


def write_parts(df: pd.DataFrame, folder, parts: int = 3) -> None:
    """The table as `parts` Parquet files in a folder, in row order: an entity may span two."""
    folder.mkdir()
    for number, rows in enumerate(np.array_split(np.arange(len(df)), parts)):
        df.iloc[rows].to_parquet(folder / f"part-{number}.parquet", index=False)


@pytest.mark.parametrize(
    "table",
    [
        FLIGHTS,
        FLIGHTS.assign(when=WHEN.dt.tz_localize("America/New_York")),
        FLIGHTS.assign(when=WHEN.dt.strftime("%Y-%m-%dT%H:%M:%SZ")),
        # Numbers whose least is not first, so that steps are counted from the least.
        FLIGHTS.assign(when=[3.0, 5.5, 9.0, 1.5, 2.0, 20.0]),
        FLIGHTS.assign(when=WHEN + pd.to_timedelta([0, 7, 14, 21, 28, 30], unit="D")),
        # An entity of zeros alone lies on every grid: the others' step is the table's.
        FLIGHTS.assign(delay=[0, 0, 0, 20, 40, 60], gate=[0.25, 0.5, np.nan, 1.0, 0.0, 0.75]),
    ],
    ids=["text", "zoned", "utc text", "numbers", "no calendar", "grids"],
)
@pytest.mark.parametrize("rows_per_chunk", [1, 4, 1000])
def test_a_streamed_table_is_prepared_as_the_table_read_whole(tmp_path, table, rows_per_chunk):
    path = tmp_path / "flights.parquet"
    table.to_parquet(path)
    roles = tables.TableRoles("plane", "when", const_cols=["carrier"])
    roles.with_default_events(list(table.columns))
    whole = tables.prepare_table(roles.check_values(tables.read_table(path), "whole"), roles)
    chunked = tables.prepare_parquet(path, roles, rows_per_chunk=rows_per_chunk)
    assert chunked.model_file_extra() == whole.model_file_extra()
    assert chunked.longest == whole.longest == 3
    events = pd.concat(list(chunked.events.entity_chunks()), ignore_index=True)
    pd.testing.assert_frame_equal(events, whole.events)


@pytest.mark.parametrize(
    "layout, stream, rows, streamed_",
    [
        ("file", None, 6, False),
        ("file", None, 5, True),
        ("file", True, 6, True),
        ("folder", None, 6, True),
        ("csv", None, 5, False),
        ("file", False, 5, False),
    ],
    ids=["small file", "large file", "asked", "folder", "csv", "told not to"],
)
def test_parquet_streams_when_large_or_a_folder_unless_told(
    tmp_path, monkeypatch, layout, stream, rows, streamed_
):
    monkeypatch.setattr(streamed, "STREAM_ROWS", rows)
    if layout == "folder":
        path = tmp_path / "parts"
        write_parts(FLIGHTS, path)
    else:
        path = tmp_path / f"flights.{'csv' if layout == 'csv' else 'parquet'}"
        # Entities swapped: the index pandas writes beside the columns is none of them.
        swapped = FLIGHTS.iloc[[3, 4, 5, 0, 1, 2]]
        if layout == "csv":
            swapped.to_csv(path, index=False)
        else:
            swapped.to_parquet(path)
    source = tables.TrainingInput.open(path, stream=stream)
    assert source.streamed == streamed_
    assert source.columns == list(FLIGHTS.columns)
    assert (source.frame is None) == streamed_


# The two differ only in how the files are found, which the tests above check cheaply: the
# file's training run waits for the slow tests.
@pytest.mark.parametrize("layout", [pytest.param("file", marks=pytest.mark.slow), "folder"])
def test_a_streamed_fit_saves_a_model_that_samples_in_the_table_layout(tmp_path, capsys, layout):
    # A row without an id is left out, as from a table read whole.
    table = pd.concat([FLIGHTS, FLIGHTS.iloc[:1].assign(plane=None)], ignore_index=True)
    if layout == "folder":
        source, stream = tmp_path / "flights", []
        write_parts(table, source)
    else:
        source, stream = tmp_path / "flights.parquet", ["--stream"]
        table.to_parquet(source)
    model = tmp_path / "flights.velora"
    fit = ["fit", source, *ROLES, *stream, "--steps", "2", "--model", model]
    assert cli.main([str(a) for a in fit]) == 0
    out, err = capsys.readouterr()
    assert f"Model: {model}" in out
    assert f"1 rows of {source} without an id are left out" in err
    whole = tables.prepare_table(FLIGHTS, tables.TableRoles("plane", "when", ["dest", "delay"],
                                                            ["carrier"]))  # fmt: skip
    assert tables.FittedTable.load(model).to_plain() == whole.model_file_extra()["command_line"]
    output = tmp_path / "synthetic.csv"
    sample = ["sample", model, "--entities", "3", "--output", output]
    assert cli.main([str(a) for a in sample]) == 0
    synthetic = pd.read_csv(output)
    assert list(synthetic.columns) == list(FLIGHTS.columns)
    assert synthetic["plane"].nunique() == 3
    assert synthetic["carrier"].isin(["X", "Y"]).all()
    assert parse_time(synthetic["when"].astype(str)).notna().any()


def failing_fit(case: str, tmp_path) -> list:
    """The arguments of a `fit` that must be refused before anything is written."""
    parquet, csv, folder = tmp_path / "f.parquet", tmp_path / "f.csv", tmp_path / "parts"
    FLIGHTS.to_parquet(parquet)
    FLIGHTS.to_csv(csv, index=False)
    (tmp_path / "empty").mkdir()
    write_parts(FLIGHTS, folder)
    (tmp_path / "bad").mkdir()
    bad = {
        "unsorted": FLIGHTS.iloc[[0, 3, 1, 4, 2, 5]],
        "infinite": FLIGHTS.assign(delay=[1.0, np.inf, 0.0, 2.0, 3.0, 4.0]),
        "varying constant": FLIGHTS.assign(carrier=list("XYXYXY")),
        "no ids": FLIGHTS.assign(plane=None),
        "unreadable times": FLIGHTS.assign(when="soon"),
    }
    if case in bad:
        bad[case].to_parquet(tmp_path / "bad" / "f.parquet")
    source, options = {
        "address without workers": (parquet, ["--address", "auto"]),
        "workers not sharing the batch": (parquet, ["--workers", "3"]),
        "unreachable cluster": (parquet, ["--workers", "2", "--address", "127.0.0.1:1"]),
        "without ray": (parquet, ["--workers", "2"]),
        "stream of csv": (csv, ["--stream"]),
        "folder not streamed": (folder, ["--no-stream"]),
        "empty folder": (tmp_path / "empty", []),
        "missing": (tmp_path / "missing", ["--stream"]),
    }.get(case, (tmp_path / "bad" / "f.parquet", ["--stream"]))
    return ["fit", source, *ROLES, *options, "--steps", "1", "--model", tmp_path / "m.velora"]


@pytest.mark.parametrize(
    "case, message",
    [
        ("address without workers", "--address names the Ray cluster of --workers: give"),
        ("workers not sharing the batch", "--workers 3 cannot share the training batch of 16 "
                                          "entities equally; give --workers 1, 2, 4, 8 or 16"),
        ("unreachable cluster", "cannot reach the Ray cluster at '127.0.0.1:1'"),
        ("without ray", "needs Ray Train: pip install 'velora[ray]'"),
        ("stream of csv", "--stream reads Parquet files, not"),
        ("folder not streamed", "--no-stream reads one file whole, not the folder"),
        ("empty folder", "holds no Parquet files"),
        ("missing", "no such file or folder"),
        ("unsorted", "are not in consecutive rows; sort the table by its id column"),
        ("infinite", "column 'delay' of"),
        ("varying constant", "column 'carrier' of"),
        ("no ids", "the id column 'plane' of"),
        ("unreadable times", "time column 'when' cannot be read as dates or numbers"),
    ],
)  # fmt: skip
def test_fits_that_cannot_be_done_are_refused_in_one_line(
    tmp_path, capsys, monkeypatch, case, message
):
    args = failing_fit(case, tmp_path)
    if case == "unreachable cluster":
        pytest.importorskip("ray")
    if case == "without ray":
        # A None entry makes the import fail as if the package were not installed.
        monkeypatch.setitem(sys.modules, "ray", None)
    assert message in run_failing(args, tmp_path, capsys)


@pytest.mark.slow
def test_fit_on_two_ray_workers_saves_a_model_that_samples(tmp_path, capsys):
    folder, model = tmp_path / "flights", tmp_path / "flights.velora"
    write_parts(FLIGHTS, folder)
    fit = ["fit", folder, *ROLES, "--workers", "2", "--steps", "4", "--model", model]
    assert cli.main([str(a) for a in fit]) == 0
    assert f"Model: {model}" in capsys.readouterr().out
    output = tmp_path / "synthetic.csv"
    assert cli.main([str(a) for a in ["sample", model, "--entities", "2", "--output", output]]) == 0
    synthetic = pd.read_csv(output)
    assert list(synthetic.columns) == list(FLIGHTS.columns)
    assert synthetic["plane"].nunique() == 2


@pytest.mark.slow
def test_the_memory_benchmark_fits_both_ways_and_compares_their_peaks(monkeypatch, capsys):
    # The benchmarks import their shared helpers by bare name, as when run from their folder.
    monkeypatch.syspath_prepend(str(Path(__file__).resolve().parents[1] / "benchmarks"))
    bench = importlib.import_module("bench_fit_memory")
    runs = bench.main(["--sizes", "3000", "--steps", "1"])[3000]
    assert [run.status for run in runs.values()] == ["done", "done"]
    assert all(0.3 < run.peak_gb < 8 for run in runs.values())
    out = capsys.readouterr().out
    assert "UTC" in out and "cores" in out and "3,000 events: peak read whole / streamed" in out
