"""`--json` output: one JSON document of the API's records, with a schema version."""

import dataclasses
import json
import sys
from typing import Any

# Raised when the layout of a document changes in a way readers must know about.
SCHEMA_VERSION = 1


def plain(value: Any) -> Any:
    """Records as their dataclasses.asdict mappings, lists of records as lists of them."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return dataclasses.asdict(value)
    if isinstance(value, (list, tuple)):
        return [plain(item) for item in value]
    return value


def document(command: str, **parts: Any) -> str:
    return json.dumps({"schema_version": SCHEMA_VERSION, "command": command,
                       **{key: plain(value) for key, value in parts.items()}})


def emit(command: str, **parts: Any) -> None:
    """Writes the command's one JSON document to stdout."""
    sys.stdout.write(document(command, **parts) + "\n")
