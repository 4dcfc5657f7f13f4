"""The files serve and gateway read: JSON or TOML documents, and the keys their tables may hold.
"""

from __future__ import annotations

import json
import os
import tomllib
from typing import Any

from .errors import CliError


def load_file(path: str, kinds: tuple[str, ...] = ("json", "toml")) -> dict[str, Any]:
    """The document of a JSON or TOML file, chosen by its extension."""
    extension = os.path.splitext(path)[1].lower().lstrip(".")
    if extension not in kinds:
        names = " or ".join(f".{k}" for k in kinds)
        raise CliError(f"{path}: expected a {names} file")
    try:
        with open(path, "rb") as file:
            if extension == "toml":
                data = tomllib.load(file)
            else:
                data = json.load(file)
    except OSError as error:
        raise CliError(f"{path}: {error.strerror}") from None
    except tomllib.TOMLDecodeError as error:
        raise CliError(f"{path}: not valid TOML: {error}") from None
    except (json.JSONDecodeError, UnicodeDecodeError) as error:
        raise CliError(f"{path}: not valid JSON: {error}") from None
    if not isinstance(data, dict):
        raise CliError(f"{path}: expected an object (a table of keys) at the top")
    return data


def optional_table(document: dict[str, Any], key: str, message: str) -> dict[str, Any] | None:
    """The table under `key` in `document`, or None when there is none; `message` is the failure
    when the value there is not a table."""
    value = document.get(key)
    if value is not None and not isinstance(value, dict):
        raise CliError(message)
    return value


def check_keys(entry: dict[str, Any], allowed: tuple[str, ...], where: str) -> None:
    unknown = [key for key in entry if key not in allowed]
    if unknown:
        raise CliError(f"{where}: unknown key {unknown[0]!r}; expected {', '.join(allowed)}")
