"""Creation of value groups from value models."""

from collections.abc import Callable

from velora.common.values.base import Value
from velora.common.values.categorical import CategoricalValue
from velora.common.values.continuous import ContinuousValue
from velora.common.values.data_frame import DataFrameValue
from velora.common.values.missing import MissingValue
from velora.config import ValueFactoryConfig
from velora.model import DataFrameModel
from velora.model.base import ValueModel
from velora.model.categorical import CategoricalModel
from velora.model.datetime import DateTimeModel
from velora.model.factory import kind_of_model


def _categorical_values(model: CategoricalModel, config: ValueFactoryConfig) -> list[Value]:
    return [
        CategoricalValue(
            model.name,
            model.categories,
            frequencies=model.code_frequencies(),
            missing_column=model.missing_column,
            max_embedding_size=config.max_embedding_size,
        )
    ]


def _number_values(model: ValueModel, config: ValueFactoryConfig) -> list[Value]:
    return [
        ContinuousValue(
            model.name,
            missing_column=model.missing_column,
            components=config.continuous_components,
        )
    ]


def _date_values(model: DateTimeModel, config: ValueFactoryConfig) -> list[Value]:
    calendar = [] if config.dates_continuous() else model.calendar_categories.items()
    return _number_values(model, config) + [
        CategoricalValue(column, categories, max_embedding_size=config.max_embedding_size)
        for column, categories in calendar
    ]


# The values of a fitted model's column, its missing flag left out, by kind name
# (`velora.metadata.kinds`).
VALUES: dict[str, Callable[[ValueModel, ValueFactoryConfig], list[Value]]] = {
    "categorical": _categorical_values,
    "date-time": _date_values,
    "time delta": _number_values,
    "count": _number_values,
    "continuous": _number_values,
}


class ValueExtractor:
    """Builds the value group of a value model: the child values of each column, in order.

    A column gives the values of the columns its frame transformer writes, as its kind
    (`VALUES`) says: a categorical column one `CategoricalValue`; a number, count or
    duration one `ContinuousValue`; a date a `ContinuousValue` for its number and, unless
    dates are continuous (`ValueFactoryConfig.dates_continuous`), a `CategoricalValue` for
    each of its hour, weekday, day and month; and a column that can be missing a
    `MissingValue` for its flag column last.
    """

    @classmethod
    def extract(
        cls, df_meta: DataFrameModel, config: ValueFactoryConfig | None = None
    ) -> DataFrameValue:
        config = config or ValueFactoryConfig()
        values = [value for model in df_meta.values() for value in cls.values_of(model, config)]
        return DataFrameValue(name=df_meta.name, values=values)

    @classmethod
    def values_of(cls, model: ValueModel, config: ValueFactoryConfig) -> list[Value]:
        """The child values of one column's model: its kind's, then its missing flag."""
        values = VALUES[kind_of_model(model)](model, config)
        if model.missing_column is not None:
            values.append(MissingValue(model.missing_column))
        return values
