"""Column kinds: which kind a column is, decided by its meta.

Each layer above keeps what it does with a kind in a table keyed by the kind's name: the
value model that summarises it (`velora.model.factory.MODELS`), the values that carry it into
and out of the network (`velora.common.values.factory.VALUES`), and the encoder of its frame
transformer (`velora.transformer.data_frame.ENCODERS`). So a new kind is one `ColumnKind` in
`KINDS`, placed before any kind it specialises (the first kind that claims a column gets it),
and one entry in each of those tables.
"""

from collections.abc import Callable
from dataclasses import dataclass

import pandas as pd
from pandas.api.types import is_bool_dtype, is_datetime64_any_dtype, is_timedelta64_dtype

from velora.config import ModelBuilderConfig
from velora.metadata.base import Affine, Nominal, ValueMeta
from velora.metadata.value import Bool, Categorical, DateTime, Integer, TimeDelta

# What a dtype alone decides: the meta of a column of that dtype, whatever its values.
DtypeMeta = tuple[Callable[[object], bool], type[ValueMeta]]


@dataclass(frozen=True)
class ColumnKind:
    """One kind of column.

    Attributes:
        name: what the kind is called in messages, and its key in the layers' tables.
        claims: whether a column of this meta is of this kind, given the model configuration.
        dtype_metas: dtypes whose columns get a meta of this kind without looking at values.
    """

    name: str
    claims: Callable[[ValueMeta, ModelBuilderConfig], bool]
    dtype_metas: tuple[DtypeMeta, ...] = ()


KINDS: tuple[ColumnKind, ...] = (
    ColumnKind(
        "categorical",
        claims=lambda meta, config: isinstance(meta, Nominal),
        dtype_metas=(
            (lambda dtype: isinstance(dtype, pd.CategoricalDtype), Categorical),
            (is_bool_dtype, Bool),
        ),
    ),
    ColumnKind(
        "date-time",
        claims=lambda meta, config: isinstance(meta, DateTime),
        dtype_metas=((is_datetime64_any_dtype, DateTime),),
    ),
    ColumnKind(
        "time delta",
        claims=lambda meta, config: isinstance(meta, TimeDelta),
        dtype_metas=((is_timedelta64_dtype, TimeDelta),),
    ),
    ColumnKind(
        "count",
        claims=lambda meta, config: config.integer_counts and isinstance(meta, Integer),
    ),
    ColumnKind("continuous", claims=lambda meta, config: isinstance(meta, Affine)),
)


def of_meta(meta: ValueMeta, config: ModelBuilderConfig) -> ColumnKind:
    """The kind of the column `meta` describes; a `TypeError` names a column no kind claims."""
    for kind in KINDS:
        if kind.claims(meta, config):
            return kind
    raise TypeError(
        f'No column kind claims the column "{meta.name}", whose meta is a '
        f"{type(meta).__name__}: give it a meta of a known kind, or add a ColumnKind for it "
        "to velora.metadata.kinds.KINDS."
    )


def meta_of_dtype(sr: pd.Series) -> ValueMeta | None:
    """The meta the series' dtype alone decides, or None where its values must decide."""
    for kind in KINDS:
        for matches, meta_type in kind.dtype_metas:
            if matches(sr.dtype):
                return meta_type(sr.name)
    return None
