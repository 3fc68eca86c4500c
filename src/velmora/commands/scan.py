"""velmora scan: GGUF models found on this machine, then the catalog of recommended models."""

import os
import sys


def register(sub) -> None:
    parser = sub.add_parser("scan", help="list GGUF models found on disk and the recommended models")
    parser.set_defaults(run=run)


def _table(headers, rows) -> str:
    widths = [max(len(str(cell)) for cell in column) for column in zip(headers, *rows)]
    lines = ["  " + "  ".join(str(cell).ljust(width) for cell, width in zip(line, widths)).rstrip()
             for line in (headers, *rows)]
    return "\n".join(lines)


def _shown(path: str) -> str:
    """A file name as a terminal can show it: bytes that are not text become U+FFFD."""
    return os.fsencode(path).decode(sys.getfilesystemencoding(), "replace")


def run(args) -> int:
    from velmora.commands._models import LISTING_HEADERS, listing_rows, local_models
    from velmora.commands.hw import detect_or_fail
    from velmora.engine.scanner import MODEL_CATALOG

    try:
        models = local_models()
    except OSError as err:  # such as Ollama's blob folder without read permission
        print(f"velmora scan: {err}", file=sys.stderr)
        return 1
    if models:
        print(f"Local models ({len(models)}, one line per file; NAME runs with `velmora run NAME`):\n")
        print(_table(LISTING_HEADERS, listing_rows(models, detect_or_fail())))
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
    print(_table(("NAME", "REPO", "PARAMS", "TYPE", "TAGS", "QUANT BY MEMORY"), catalog))
    return 0
