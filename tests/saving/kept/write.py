"""Writes the kept model file and what it sampled when it was written.

The test beside it checks that a file written before a change still loads and samples alike.
Keep the file: write a new one only when the format changes on purpose (and raise its
version then). When sampling changes on purpose, write the sample alone again:
    .venv/bin/python tests/saving/kept/write.py [--sample-only]
"""

import sys
from pathlib import Path

from velora import cli

HERE = Path(__file__).resolve().parent
MODEL = HERE / "flights.velora"
TABLE = Path(cli.__file__).parent / "data" / "flights_sample.csv"
FIT = ["fit", str(TABLE), "--id", "tailnum", "--time", "time_hour", "--constants", "carrier"]
SAMPLE = ["--entities", "6", "--seed", "11"]


def main(sample_only: bool) -> None:
    if not sample_only:
        assert cli.main([*FIT, "--steps", "20", "--seed", "5", "--model", str(MODEL)]) == 0
    assert cli.main(["sample", str(MODEL), *SAMPLE, "--output", str(HERE / "sampled.csv")]) == 0


if __name__ == "__main__":
    main(sample_only="--sample-only" in sys.argv[1:])
