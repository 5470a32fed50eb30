"""Small documents a user keeps beside a table (rules, schemas), as JSON or TOML."""

import json
import tomllib
from pathlib import Path
from typing import Any

from velora.tables.errors import TableError


def read_document(path: str | Path, kind: str) -> Any:
    """The content of a .json or .toml file; `TableError` names the `kind` of file and what
    is wrong with it."""
    path = Path(path)
    if path.suffix.lower() not in (".json", ".toml"):
        raise TableError(f"{kind} '{path}' must end in .json or .toml")
    try:
        text = path.read_text(encoding="utf-8")
        return tomllib.loads(text) if path.suffix.lower() == ".toml" else json.loads(text)
    except OSError as error:
        raise TableError(f"cannot read {kind} '{path}': {error.strerror}") from None
    except (json.JSONDecodeError, tomllib.TOMLDecodeError) as error:
        raise TableError(f"{kind} '{path}' is not valid {path.suffix[1:]}: {error}") from None
