"""velmora scan: GGUF models found on this machine, then the catalog of recommended models."""

import os
import sys

from velmora.commands import _json
from velmora.commands._shared import fail, one_line, table


def register(sub) -> None:
    parser = sub.add_parser("scan", help="list GGUF models found on disk and the recommended models")
    parser.add_argument("--json", action="store_true", help="print the models found and the catalog as one JSON document")
    parser.set_defaults(run=run)


def _shown(path: str) -> str:
    """A file name as a terminal can show it: bytes that are not text become U+FFFD, control
    characters are shown escaped."""
    return one_line(os.fsencode(path).decode(sys.getfilesystemencoding(), "replace"))


def run(args) -> int:
    from velmora.commands._models import LISTING_HEADERS, listing_rows, local_models
    from velmora.commands.hw import detect_or_fail
    from velmora.engine.scanner import MODEL_CATALOG, scan_all_local_models

    try:
        if args.json:  # the API's records, as the scanner returns them
            _json.emit("scan", models=scan_all_local_models(), catalog=MODEL_CATALOG)
            return 0
        models = local_models()
    except OSError as err:  # such as Ollama's blob folder without read permission
        return fail(f"cannot read {_shown(err.filename)}: {err.strerror}" if err.filename else str(err))
    if models:
        print(f"Local models ({len(models)}, one line per file; NAME runs with `velmora run NAME`):\n")
        print(table(LISTING_HEADERS, listing_rows(models, detect_or_fail())))
    else:
        print("No local models found.")
    print("\nRecommended models:\n")
    catalog = [
        (
            row["name"],
            row["repo"],
            row["params"],
            row["type"],
            ", ".join(row["tags"]),
            ", ".join(f"{memory}: {quant}" for memory, quant in row["recommended_quant"].items()),
        )
        for row in MODEL_CATALOG
    ]
    print(table(("NAME", "REPO", "PARAMS", "TYPE", "TAGS", "QUANT BY MEMORY"), catalog))
    return 0
