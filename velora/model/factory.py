"""Creation of a frame's value models from its meta."""

from collections.abc import Callable
from dataclasses import dataclass

from velora.config import ModelBuilderConfig
from velora.metadata import DataFrameMeta
from velora.metadata.base import ValueMeta
from velora.metadata.kinds import KINDS, of_meta
from velora.model import DataFrameModel
from velora.model.base import ValueModel
from velora.model.categorical import CategoricalModel
from velora.model.continuous import ContinuousModel, CountModel, TimeDeltaModel
from velora.model.datetime import DateTimeModel


@dataclass(frozen=True)
class KindModel:
    """The value model of one column kind.

    Attributes:
        build: the unfitted value model of a claimed column, given the model configuration.
        model_type: the class of the models `build` builds; it finds a fitted model's kind.
    """

    build: Callable[[ValueMeta, ModelBuilderConfig], ValueModel]
    model_type: type[ValueModel]


def _quantiles(model_type: type[ContinuousModel]) -> KindModel:
    return KindModel(
        lambda meta, config: model_type(meta, quantile_levels=config.quantile_levels),
        model_type,
    )


# By kind name (`velora.metadata.kinds`).
MODELS: dict[str, KindModel] = {
    "categorical": KindModel(lambda meta, config: CategoricalModel(meta), CategoricalModel),
    "date-time": KindModel(lambda meta, config: DateTimeModel(meta), DateTimeModel),
    "time delta": _quantiles(TimeDeltaModel),
    "count": _quantiles(CountModel),
    "continuous": _quantiles(ContinuousModel),
}


def kind_of_model(model: ValueModel) -> str:
    """The name of the kind whose value model `model` is, tried in the kinds' order, so a
    model of a specialised kind is not taken for the kind it specialises."""
    for kind in KINDS:
        if isinstance(model, MODELS[kind.name].model_type):
            return kind.name
    raise TypeError(
        f'No column kind has the value model {model!r} of the column "{model.name}": build '
        "value models with velora.model.factory.ModelFactory, or add its kind to "
        "velora.model.factory.MODELS."
    )


class ModelFactory:
    """Builds the unfitted value model of a frame: one child model per column meta."""

    def __init__(self, config: ModelBuilderConfig | None = None):
        self.config = config or ModelBuilderConfig()

    def __call__(self, df_meta: DataFrameMeta) -> DataFrameModel:
        return DataFrameModel(df_meta, [self.create_model(meta) for meta in df_meta.children])

    def create_model(self, meta: ValueMeta) -> ValueModel:
        """The value model of the column's kind (`velora.metadata.kinds`)."""
        return MODELS[of_meta(meta, self.config).name].build(meta, self.config)
