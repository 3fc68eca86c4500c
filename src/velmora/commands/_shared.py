"""What several commands share: the bundled model, the one-line error report, terminal-safe
text and aligned tables."""

import re
import sys
from pathlib import Path

# A tiny llama-architecture model made by scripts/make_tiny_model.py. It runs for real
# but was never trained: its text is meaningless.
BUNDLED_MODEL = Path(__file__).resolve().parent.parent / "data" / "tiny-llama.gguf"
BUNDLED_NOTE = "Using the bundled tiny test model; its output is meaningless text."


def model_or_bundled(path: str) -> str:
    """The given model path, or the bundled model (with a note on stderr) when none is given."""
    if path:
        return path
    print(BUNDLED_NOTE, file=sys.stderr)
    return str(BUNDLED_MODEL)


def fail(message: str, command: str = "") -> int:
    """Reports a failure in one line on stderr ("velmora COMMAND: error: ...", outside text in
    it escaped); the command's exit status."""
    prefix = f"velmora {command}" if command else "velmora"
    print(f"{prefix}: error: {one_line(message)}", file=sys.stderr)
    return 1


# C0 controls but the line feed, DEL and C1 (which covers escape sequences).
_CONTROL = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f]")


def terminal_safe(text: str) -> str:
    """Text from files, folders, servers or tools, with its control characters shown escaped
    (an escape sequence in a model name must not drive the terminal); line feeds stay."""
    return _CONTROL.sub(lambda match: f"\\x{ord(match.group()):02x}", text)


def one_line(text: str) -> str:
    """terminal_safe for a name or a one-line message: line feeds are shown escaped too, so
    that it cannot forge further lines."""
    return terminal_safe(text).replace("\n", "\\x0a")


def table(headers, rows) -> str:
    """Rows under their headers in left-aligned columns, each line indented by two blanks."""
    widths = [max(len(str(cell)) for cell in column) for column in zip(headers, *rows)]
    lines = ["  " + "  ".join(str(cell).ljust(width) for cell, width in zip(line, widths)).rstrip()
             for line in (headers, *rows)]
    return "\n".join(lines)
