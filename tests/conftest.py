"""Fixtures shared by the whole suite."""

import contextlib

import pytest


@contextlib.contextmanager
def _functions_run_eagerly():
    import tensorflow as tf

    tf.config.run_functions_eagerly(True)
    try:
        yield
    finally:
        tf.config.run_functions_eagerly(False)


@pytest.fixture(scope="session")
def untraced():
    """A context in which compiled functions run step by step. Tracing a model's training and
    generation graphs costs seconds per model; a test about what comes out of a few steps, not
    about the graphs, trains and samples faster without them, and a global seed then replays
    every draw."""
    return _functions_run_eagerly


@pytest.fixture
def eager(untraced):
    """The test runs compiled functions step by step (see `untraced`)."""
    with untraced():
        yield
