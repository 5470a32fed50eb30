"""The compiled modules import only what lies below them in the layers `make lint` holds
for the Python sources, which cannot see imports made from C++."""

import re
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
IMPORT = re.compile(r'(?:from_import\(m,\s*|import_module\()"([.\w]+)"')


def layer_ranks() -> dict[str, int]:
    config = tomllib.loads((ROOT / "pyproject.toml").read_text())
    (contract,) = config["tool"]["importlinter"]["contracts"]
    return {
        name.strip().strip("()"): rank
        for rank, layer in enumerate(contract["layers"])
        for name in layer.split("|")
    }


def rank_of(module: str, ranks: dict[str, int]) -> int:
    """The rank of the deepest layer that holds `module`."""
    holders = [name for name in ranks if module == name or module.startswith(name + ".")]
    assert holders, f"{module} is in no layer of the import contract"
    return ranks[max(holders, key=len)]


def absolute(target: str, module: str) -> str:
    if not target.startswith("."):
        return target
    dots = len(target) - len(target.lstrip("."))
    package = module.split(".")[:-dots]
    return ".".join(package + [target.lstrip(".")])


def native_imports() -> list[tuple[str, str]]:
    imports = []
    for source in sorted((ROOT / "velora").rglob("*.cpp")):
        module = ".".join(source.relative_to(ROOT).with_suffix("").parts)
        for target in IMPORT.findall(source.read_text()):
            target = absolute(target, module)
            if target.startswith("velora."):
                imports.append((module, target))
    return imports


@pytest.mark.parametrize("module, target", native_imports())
def test_compiled_modules_import_downwards(module, target):
    ranks = layer_ranks()
    assert rank_of(target, ranks) >= rank_of(module, ranks), f"{module} imports {target} above it"


def test_the_compiled_modules_imports_are_read():
    importers = {module for module, _ in native_imports()}
    assert {"velora.complex.episode_forge", "velora.complex.latent_dynamics"} <= importers
