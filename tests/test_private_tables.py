"""Private training of tables: the public schema the model is built from, a model file that
holds nothing of a training entity, and the command line's options and errors."""

import contextlib
import json
import re
import zipfile

import numpy as np
import pandas as pd
import pytest

from velora import cli, tables
from velora.config import PrivateTraining
from velora.saving.model_file import ID_CODES
from velora.tables import PublicSchema, TableError, TableRoles

from .test_cli import run_failing

ROLES = TableRoles("patient", "seen", ["ward", "dose"], ["sex"])
SCHEMA = {
    "max_events": 6,
    "columns": {
        "seen": {"first": "2024-01-01 00:00", "last": "2024-12-31 00:00"},
        "ward": {"categories": ["a", "b", "icu"]},
        "dose": {"low": 0, "high": 50, "decimals": 3},
        "sex": {"categories": ["f", "m"]},
    },
}


def patients(count: int = 48, seed: int = 0) -> pd.DataFrame:
    """Patients with ids, doses and times that appear nowhere else."""
    rng = np.random.default_rng(seed)
    rows = []
    for patient in range(count):
        events = int(rng.integers(2, 7))
        days = np.cumsum(rng.uniform(0.5, 9.0, events))
        for day in days:
            seen = pd.Timestamp("2024-02-03 04:05") + pd.Timedelta(days=float(day))
            rows.append({
                "patient": f"patient-{patient:03d}-{rng.integers(10**6):06d}",
                "seen": seen.strftime("%Y-%m-%d %H:%M"),
                "ward": rng.choice(["a", "b", "icu"], p=[0.5, 0.4, 0.1]),
                "dose": round(float(rng.uniform(1, 40)), 3) + 0.000123,
                "sex": "fm"[patient % 2],
            })  # fmt: skip
    table = pd.DataFrame(rows)
    table["patient"] = table.groupby("patient", sort=False)["patient"].transform("first")
    return table


@pytest.fixture(scope="module")
def real() -> pd.DataFrame:
    first_ids = patients()
    # One id per patient: the first row's.
    return first_ids.assign(patient=first_ids["patient"].str.slice(0, 11))


def model_file_text(path) -> tuple[str, set[str]]:
    with zipfile.ZipFile(path) as archive:
        weights = np.load(archive.open("weights.npz"))
        return archive.read("model.json").decode(), set(weights.files)


def training_values(real: pd.DataFrame) -> list[str]:
    return [*real["patient"].unique(), *(f"{d:.6f}" for d in real["dose"]), *real["seen"]]


@pytest.mark.slow
def test_a_private_model_file_holds_nothing_of_a_training_entity(real, tmp_path):
    schema = PublicSchema.from_plain(SCHEMA)
    private = tables.fit_table(real, ROLES, steps=2, privacy=PrivateTraining(5.0), schema=schema)
    plain = tables.fit_table(real, ROLES, steps=2)
    texts = {}
    for name, fitted in (("private", private), ("plain", plain)):
        texts[name] = model_file_text(fitted.save(tmp_path / f"{name}.velora"))
    spent = private.synthesizer.config.private
    assert spent.steps == 2 and spent.epsilon_spent == pytest.approx(5.0, rel=1e-3)
    private_text, private_arrays = texts["private"]
    assert not [value for value in training_values(real) if value in private_text]
    assert not set(ID_CODES) & private_arrays
    assert '"epsilon_spent"' in private_text
    # The same check finds the plain model's kept training values.
    plain_text, plain_arrays = texts["plain"]
    assert set(ID_CODES) <= plain_arrays
    assert [value for value in training_values(real) if value in plain_text]
    sampled = tables.sample_table(tables.FittedTable.load(tmp_path / "private.velora"), entities=5)
    assert set(sampled["ward"].dropna()) <= {"a", "b", "icu"}


def test_the_public_frame_holds_the_schema_and_every_length(real):
    schema = PublicSchema.from_plain(SCHEMA)
    frame = schema.frame(ROLES)
    lengths = frame.groupby("patient").size()
    assert set(lengths) == set(range(1, 7))
    assert set(frame["ward"]) == {"a", "b", "icu"} and set(frame["sex"]) == {"f", "m"}
    assert frame["dose"].between(0, 50).all() and (frame["dose"] == frame["dose"].round(3)).all()
    assert frame.groupby("patient")["sex"].nunique().max() == 1
    seen = pd.to_datetime(frame["seen"], format="%Y-%m-%d %H:%M")
    assert seen.between("2024-01-01", "2024-12-31").all()
    assert (seen.groupby(frame["patient"]).diff().dropna() >= pd.Timedelta(0)).all()
    # The frame reads nothing of a table: the draft of a table is where a table comes in.
    drafted = PublicSchema.draft(real, ROLES)
    assert drafted.columns["ward"] == {"categories": ["a", "b", "icu"]}
    assert drafted.max_events == real.groupby("patient").size().max()
    drafted.check(real, ROLES)


@pytest.mark.parametrize(
    ("change", "message"),
    [
        ({"ward": {"categories": ["a", "b"]}}, "categories of 'ward' miss 1 the table holds"),
        ({"dose": {"categories": [1, 2]}}, "categories of 'dose' miss"),
        ({"ward": {"low": 0, "high": 1}}, "holds text; give its 'categories'"),
        ({"seen": {"first": 0, "last": 10}}, "must be dates, as the table's times are"),
        ({"sex": None}, "no entry for the columns ['sex']"),
    ],
)
def test_a_schema_that_does_not_describe_the_table_fails_before_training(real, change, message):
    columns = {**SCHEMA["columns"], **change}
    schema = PublicSchema.from_plain({**SCHEMA, "columns": {k: v for k, v in columns.items() if v}})
    with pytest.raises(TableError, match=re.escape(message)):
        tables.fit_table(real, ROLES, steps=1, privacy=PrivateTraining(1.0), schema=schema)


@pytest.mark.parametrize(
    ("document", "message"),
    [
        ({"columns": {}}, "'max_events' must be the events of the longest entity"),
        ({"max_events": 3}, "must hold 'max_events' and a table 'columns'"),
        ({"max_events": 3, "columns": {"x": {"low": 2, "high": 1}}}, "finite 'low' < 'high'"),
        ({"max_events": 3, "columns": {"x": {"categories": []}}}, "must be a list of values"),
        ({"max_events": 3, "columns": {"x": {"low": 0, "high": 1, "step": 2}}}, "must be one of"),
        ({"max_events": 3, "columns": {"t": {"first": "2024-01-01", "last": 5}}},
         "must both be dates or both numbers"),
        ({"max_events": 3, "columns": {"t": {"first": 5, "last": 1}}}, "must come before"),
    ],
)  # fmt: skip
def test_unreadable_schemas_are_refused(document, message):
    with pytest.raises(TableError, match=message):
        PublicSchema.from_plain(document)


def test_private_training_needs_a_schema_and_keeps_no_open_transitions(real):
    with pytest.raises(TableError, match="from a public schema; give one"):
        tables.fit_table(real, ROLES, steps=1, privacy=PrivateTraining(1.0))
    prepared = tables.prepare_private_table(real, ROLES, PublicSchema.from_plain(SCHEMA))
    from velora.rules import seen_transitions

    with pytest.raises(TableError, match="which a private model does not keep"):
        prepared.with_rules([seen_transitions("ward")])


@pytest.fixture
def real_csv(real, tmp_path):
    path = tmp_path / "real.csv"
    real.to_csv(path, index=False)
    (tmp_path / "schema.json").write_text(json.dumps(SCHEMA))
    return path


CLI_ROLES = ["--id", "patient", "--time", "seen", "--constants", "sex"]


@pytest.mark.parametrize(
    ("extra", "message"),
    [
        (["--epsilon", "0"], "argument --epsilon: must be a number more than 0, not '0'"),
        (["--epsilon", "1", "--delta", "1"], "must be a number between 0 and 1, not '1'"),
        (["--epsilon", "2"], "--epsilon builds the model from the table's public schema"),
        (["--schema", "schema.json"], "--schema set how to train privately; add --epsilon E"),
        (["--epsilon", "2", "--schema", "schema.json", "--workers", "2"],
         "leave out --workers and --stream"),
    ],
)  # fmt: skip
def test_private_options_fail_before_training(real_csv, tmp_path, capsys, extra, message):
    extra = [str(tmp_path / a) if a == "schema.json" else a for a in extra]
    args = ["fit", real_csv, *CLI_ROLES, *extra, "--model", tmp_path / "m.velora"]
    # Arguments argparse reads wrong end the process, as argparse does.
    parsed = "must be a number" not in message
    with contextlib.nullcontext() if parsed else pytest.raises(SystemExit, match="2"):
        assert message in run_failing(args, tmp_path, capsys)
    if not parsed:
        err = capsys.readouterr().err
        assert err.count("\n") == 1 and message in err


@pytest.mark.slow
def test_synthesize_trains_privately_and_the_report_states_the_guarantee(
    real_csv, tmp_path, capsys
):
    report = tmp_path / "report"
    args = ["synthesize", real_csv, *CLI_ROLES, "--epsilon", "4", "--schema"]
    args += [tmp_path / "schema.json", "--steps", "3", "--entities", "10", "--holdout", "0.25"]
    args += ["--output", tmp_path / "out.csv", "--report", report, "--model", tmp_path / "m.velora"]
    assert cli.main([str(a) for a in args]) == 0
    printed = capsys.readouterr().out
    assert "private training: ε = 4 per entity" in printed and "dp_epsilon" in printed
    figures = json.loads((report / "report.json").read_text())
    assert figures["dp_epsilon"] == pytest.approx(4.0, rel=1e-3)
    assert figures["dp_delta"] == pytest.approx(1 / 360)
    page = (report / "report.html").read_text()
    assert 'id="guarantee">Trained with differential privacy per entity' in page
    assert "membership_auc" in figures
    # The report of the sampled table, given the model, states the same guarantee.
    again = tmp_path / "again"
    args = ["report", real_csv, tmp_path / "out.csv", "--id", "patient", "--time", "seen"]
    args += ["--constants", "sex", "--model", tmp_path / "m.velora", "--output", again]
    assert cli.main([str(a) for a in args]) == 0
    assert json.loads((again / "report.json").read_text())["dp_epsilon"] == figures["dp_epsilon"]
