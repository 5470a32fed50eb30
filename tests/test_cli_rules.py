"""`python -m velora rules` finds the rules a table keeps, and `report --rules` counts the
entities that break them; rules files that cannot be used are one-line errors."""

import json

import numpy as np
import pandas as pd
import pytest

from velora import cli

from .common.test_event_rules import journeys
from .test_cli import run_failing

ROLES = ["--id", "id", "--time", "t"]


@pytest.fixture
def real_csv(tmp_path):
    table = journeys()
    table["t"] = pd.to_datetime(table["t"], unit="s").dt.strftime("%Y-%m-%d")
    path = tmp_path / "real.csv"
    table.to_csv(path, index=False)
    return path


def test_found_rules_go_back_to_the_report_which_counts_who_breaks_them(real_csv, tmp_path, capsys):
    assert cli.main(["rules", str(real_csv), *ROLES]) == 0
    printed = json.loads(capsys.readouterr().out)
    rules_file = tmp_path / "rules.json"
    assert cli.main(["rules", str(real_csv), *ROLES, "--output", str(rules_file)]) == 0
    assert json.loads(rules_file.read_text()) == printed
    kinds = {entry["rule"] for entry in printed["rules"]}
    assert {"terminal", "only_after", "never_decreases", "min_gap"} <= kinds
    assert all(entry["entities"] >= 10 for entry in printed["rules"])

    real = pd.read_csv(real_csv)
    shuffled = real.assign(
        id=real["id"] + 1000, status=np.random.default_rng(0).permutation(real["status"])
    )
    shuffled.to_csv(tmp_path / "synthetic.csv", index=False)
    args = ["report", real_csv, tmp_path / "synthetic.csv", *ROLES, "--events", "status", "count"]
    args += ["--rules", rules_file, "--output", tmp_path / "report"]
    assert cli.main([str(a) for a in args]) == 0
    figures = json.loads((tmp_path / "report" / "report.json").read_text())
    real_shares = [v for k, v in figures.items() if k.startswith("rule_broken_real/")]
    assert len(real_shares) == len(printed["rules"]) and set(real_shares) == {0}
    assert figures["rule_broken/terminal('status', ['closed'])"] > 0
    assert figures["rule_broken/never_decreases('count')"] == 0  # counts were not shuffled


@pytest.mark.parametrize(
    "name, text, message",
    [
        ("r.json", '{"rules": [{"rule": "never"}]}', "rule 1: unknown rule 'never'"),
        ("r.json", '{"rules": [{"rule": "never_decreases", "column": "age"}]}',
         "names the column 'age', which the table lacks"),
        ("r.toml", '[[rules]]\nrule = "terminal"\ncolumn = "status"\nvalues = []\n',
         "needs at least one value"),
        ("r.json", '{"rules": [', "is not valid json"),
        ("r.json", '{"rule": "terminal"}', "must hold a list 'rules'"),
        ("r.yaml", "rules: []", "must end in .json or .toml"),
    ],
)  # fmt: skip
def test_rules_files_that_cannot_be_used_are_one_line_errors(
    real_csv, tmp_path, capsys, name, text, message
):
    (tmp_path / name).write_text(text)
    args = ["report", real_csv, real_csv, *ROLES, "--rules", tmp_path / name]
    args += ["--output", tmp_path / "report"]
    assert message in run_failing(args, tmp_path, capsys)


def test_rules_are_written_only_to_a_json_file(real_csv, tmp_path, capsys):
    args = ["rules", real_csv, *ROLES, "--output", tmp_path / "rules.txt"]
    assert "must end in .json" in run_failing(args, tmp_path, capsys)


def broken_by(table_path, rules_file, tmp_path, name) -> dict[str, float]:
    """The report's shares of synthetic entities breaking each rule of the file."""
    args = ["report", table_path, tmp_path / f"{name}.csv", *ROLES, "--rules", rules_file]
    assert cli.main([str(a) for a in [*args, "--output", tmp_path / name]]) == 0
    figures = json.loads((tmp_path / name / "report.json").read_text())
    return {k: v for k, v in figures.items() if k.startswith("rule_broken/")}


@pytest.mark.slow
def test_found_rules_given_to_fit_are_kept_by_every_sample_of_its_model(
    real_csv, tmp_path, capsys, eager
):
    rules_file, model = tmp_path / "rules.json", tmp_path / "model.velora"
    assert cli.main(["rules", str(real_csv), *ROLES, "--output", str(rules_file)]) == 0
    fit = ["fit", real_csv, *ROLES, "--steps", "30", "--rules", rules_file, "--model", model]
    assert cli.main([str(a) for a in fit]) == 0
    for name, extra in [("kept", []), ("free", ["--no-rules"])]:
        sample = ["sample", model, "--entities", "200", "--output", tmp_path / f"{name}.csv"]
        assert cli.main([str(a) for a in [*sample, *extra]]) == 0
    assert set(broken_by(real_csv, rules_file, tmp_path, "kept").values()) == {0.0}
    assert max(broken_by(real_csv, rules_file, tmp_path, "free").values()) > 0


@pytest.mark.parametrize(
    "text, message",
    [
        ('{"rules": [{"rule": "never_decreases", "column": "id"}]}',
         "'id', which is not an event column"),
        ('{"rules": [{"rule": "terminal", "column": "status", "values": ["gone"]}]}',
         "the column 'status' never holds ['gone']"),
    ],
)  # fmt: skip
def test_rules_fit_cannot_keep_fail_before_training(real_csv, tmp_path, capsys, text, message):
    (tmp_path / "rules.json").write_text(text)
    args = ["fit", real_csv, *ROLES, "--rules", tmp_path / "rules.json"]
    assert message in run_failing([*args, "--model", tmp_path / "m.velora"], tmp_path, capsys)
