"""Peak memory of `python -m velora fit` on a Parquet table, streamed and read whole.

For each size, the table of make_event_table.py (as bench_scaling.py makes it: about 30
events per entity, heavy-tailed lengths) is written to Parquet once, then fitted in a fresh
process each way, `--stream` and `--no-stream`, with a short training: each run's peak
resident memory (the child's own `ru_maxrss`), its seconds, and the ratio of the two peaks.
A run that passes `--memory-cap-gb` or `--time-limit` is stopped, and its row says so (the
peak is then at least the cap).

    make bench-fit-memory BENCH_FIT_MEMORY_ARGS="--sizes 1000000"
    python benchmarks/bench_fit_memory.py [--sizes N ...] [--steps S] [--memory-cap-gb G]
        [--time-limit S]

Measured 2026-12-10 17:13-17:18 UTC on the project's CPU machine (2 cores, 24 GiB of memory,
no GPU), 5 steps, memory cap 14 GB:

| events | read | peak RSS | seconds | status |
|---:|---|---:|---:|---|
| 1,000,000 | streamed | 2.24 GB | 28 | done |
| 1,000,000 | whole | 3.34 GB | 32 | done |
| 10,000,000 | streamed | 6.78 GB | 77 | done |
| 10,000,000 | whole | > 14.21 GB | 147 | stopped at the memory cap |

Read whole over streamed: 1.5x at 10^6 events, more than 2.1x at 10^7. Read whole, 10^7
events cannot be fitted on this machine: a run watched up to 17.5 GB was still gaining half
a gigabyte a second, preparing the table, when it was stopped (168 s). Streamed, memory holds
about 3 GB until training ends; the peak at 10^7 comes after it, when the id codes of
every training entity are drawn from their first windows at once (`keep_training_id_codes`
in velora/complex/latent_dynamics.cpp: about 3.6 GB of copies and 2.4 GB of the example
files mapped, for 333,333 entities).
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Sequence
from dataclasses import dataclass
from datetime import UTC, datetime
from pathlib import Path

from _tables import note, print_table
from bench_scaling import make_table

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
ROLES = ["--id", "user_id", "--time", "timestamp", "--constants", "country", "age"]
DEFAULT_SIZES = (1_000_000, 10_000_000)
DEFAULT_STEPS = 5
# Below the machine's memory, so that a run read whole stops before the machine runs out.
DEFAULT_MEMORY_CAP_GB = 14.0
DEFAULT_TIME_LIMIT_S = 1200.0
POLL_S = 0.2
KIB_PER_GB = 1e9 / 1024
READS = {"streamed": "--stream", "whole": "--no-stream"}


@dataclass
class Run:
    """One fit: its peak resident memory, seconds, and why it ended."""

    peak_gb: float
    seconds: float
    status: str


def fit_in_a_fresh_process(
    table: Path, model: Path, flag: str, steps: int, cap_gb: float, limit_s: float
) -> Run:
    """Run `python -m velora fit` on the checkout's code and wait for it, stopping it at the
    memory cap or the time limit; its peak is the child's own (`os.wait4`)."""
    command = [sys.executable, "-m", "velora", "fit", str(table), *ROLES, flag,
               "--steps", str(steps), "--model", str(model)]  # fmt: skip
    env = {**os.environ, "PYTHONPATH": str(ROOT), "TF_CPP_MIN_LOG_LEVEL": "2"}
    # Its progress bars go to a file: a pipe nobody reads would fill and stop it.
    errors = tempfile.TemporaryFile()
    began = time.perf_counter()
    child = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=errors)
    status = "done"
    while True:
        pid, code, usage = os.wait4(child.pid, os.WNOHANG)
        if pid:
            break
        elapsed = time.perf_counter() - began
        if status == "done" and resident_gb(child.pid) > cap_gb:
            status = "stopped at the memory cap"
            child.send_signal(signal.SIGKILL)
        elif status == "done" and elapsed > limit_s:
            status = "stopped at the time limit"
            child.send_signal(signal.SIGKILL)
        time.sleep(POLL_S)
    seconds = time.perf_counter() - began
    child.returncode = os.waitstatus_to_exitcode(code)
    errors.seek(0)
    last = errors.read().decode(errors="replace").replace("\r", "\n").strip().splitlines()
    errors.close()
    if status == "done" and child.returncode != 0:
        status = f"failed (exit {child.returncode}: {(last or ['no message'])[-1][:80]})"
    return Run(usage.ru_maxrss / KIB_PER_GB, seconds, status)


def resident_gb(pid: int) -> float:
    """The process's resident memory now, 0 once it is gone."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except OSError:
        return 0.0
    for line in status.splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / KIB_PER_GB
    return 0.0


def machine() -> str:
    memory_kib = next(
        int(line.split()[1])
        for line in Path("/proc/meminfo").read_text().splitlines()
        if line.startswith("MemTotal:")
    )
    return f"{os.cpu_count()} cores, {memory_kib / 2**20:.0f} GiB of memory"


def peak_cell(run: Run) -> str:
    at_least = "> " if run.status.startswith("stopped at the memory") else ""
    return f"{at_least}{run.peak_gb:.2f} GB"


def ratio_line(events: int, runs: dict[str, Run]) -> str:
    streamed, whole = runs["streamed"], runs["whole"]
    if streamed.status != "done" or not whole.status.startswith(("done", "stopped at the memory")):
        return f"{events:,} events: no ratio (streamed {streamed.status}, whole {whole.status})"
    at_least = "more than " if whole.status != "done" else ""
    ratio = whole.peak_gb / streamed.peak_gb
    return f"{events:,} events: peak read whole / streamed {at_least}{ratio:.1f}x"


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=list(DEFAULT_SIZES))
    parser.add_argument("--steps", type=int, default=DEFAULT_STEPS)
    parser.add_argument("--memory-cap-gb", type=float, default=DEFAULT_MEMORY_CAP_GB)
    parser.add_argument("--time-limit", type=float, default=DEFAULT_TIME_LIMIT_S)
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> dict[int, dict[str, Run]]:
    args = parse_args(argv)
    began = datetime.now(UTC)
    results: dict[int, dict[str, Run]] = {}
    with tempfile.TemporaryDirectory(prefix="velora-fit-memory-") as scratch:
        for size in args.sizes:
            note(f"{size:,} events: writing the table to Parquet")
            table = make_table(size, Path(scratch) / f"events-{size}.parquet")
            results[size] = {}
            for read, flag in READS.items():
                note(f"{size:,} events: fit {flag} in a fresh process")
                model = Path(scratch) / f"{read}-{size}.velora"
                run = fit_in_a_fresh_process(
                    table, model, flag, args.steps, args.memory_cap_gb, args.time_limit
                )
                model.unlink(missing_ok=True)
                results[size][read] = run
                note(
                    f"{size:,} events, {read}: {peak_cell(run)}, {run.seconds:.0f} s, {run.status}"
                )
    ended = datetime.now(UTC)
    print(f"python -m velora fit, {args.steps} steps, {began:%Y-%m-%d %H:%M}-{ended:%H:%M} UTC, "
          f"{machine()}, memory cap {args.memory_cap_gb:g} GB")  # fmt: skip
    print_table(
        ["events", "read", "peak RSS", "seconds", "status"],
        [
            [f"{size:,}", read, peak_cell(run), f"{run.seconds:.0f}", run.status]
            for size, runs in results.items()
            for read, run in runs.items()
        ],
    )
    for size, runs in results.items():
        print(ratio_line(size, runs))
    return results


if __name__ == "__main__":
    main()
