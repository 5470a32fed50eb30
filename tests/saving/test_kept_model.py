"""A model file written by an earlier version of the code loads and samples what it did then
(the file and its sample are written by kept/write.py)."""

import importlib.util
import zipfile
from pathlib import Path

import pandas as pd

from velora import cli
from velora.saving.model_file import FORMAT_VERSION, MODEL_ENTRY

KEPT = Path(__file__).resolve().parent / "kept"


def writer():
    spec = importlib.util.spec_from_file_location("write_kept", KEPT / "write.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_kept_model_file_samples_what_it_sampled_when_written(tmp_path):
    with zipfile.ZipFile(KEPT / "flights.velora") as archive:
        assert f'"format_version": {FORMAT_VERSION}' in archive.read(MODEL_ENTRY).decode()
    output = tmp_path / "sampled.csv"
    args = ["sample", str(writer().MODEL), *writer().SAMPLE, "--output", str(output)]
    assert cli.main(args) == 0
    pd.testing.assert_frame_equal(pd.read_csv(output), pd.read_csv(KEPT / "sampled.csv"))
