"""Names that moved to another module, still found where they were for one release."""

import importlib
import warnings
from collections.abc import Callable, Mapping
from typing import Any


def moved_names(old: str, homes: Mapping[str, str]) -> Callable[[str], Any]:
    """A module `__getattr__` for the module `old` that finds each name of `homes` in the
    module it moved to (name → that module's name), warning the caller to import it from
    there."""

    def __getattr__(name: str) -> Any:
        if name not in homes:
            raise AttributeError(f"module '{old}' has no attribute '{name}'")
        home = importlib.import_module(homes[name])
        warnings.warn(
            f"{old}.{name} has moved to {home.__name__}.{name}; import it from there",
            DeprecationWarning,
            stacklevel=2,
        )
        return getattr(home, name)

    return __getattr__
