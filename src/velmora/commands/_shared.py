"""What several commands share: the bundled model and the one-line error report."""

import re
import sys
from pathlib import Path

# A tiny llama-architecture model made by scripts/make_tiny_model.py. It runs for real
# but was never trained: its text is meaningless.
BUNDLED_MODEL = Path(__file__).resolve().parent.parent / "data" / "tiny-llama.gguf"
BUNDLED_NOTE = "Using the bundled tiny test model; its output is meaningless text."


def model_or_bundled(path: str) -> str:
    """The model file a command argument names (a path, a remote address, or a name that
    `velmora scan` lists; see resolve_model), or the bundled model (with a note on stderr)
    when none is given."""
    if path:
        from velmora.commands._models import resolve_model

        return resolve_model(path)
    print(BUNDLED_NOTE, file=sys.stderr)
    return str(BUNDLED_MODEL)


def fail(message: str) -> int:
    """Reports a failure in one line on stderr; the command's exit status."""
    print(f"velmora: error: {message}", file=sys.stderr)
    return 1


# C0 controls but the line feed, DEL and C1 (which covers escape sequences).
_CONTROL = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f]")


def terminal_safe(text: str) -> str:
    """Text from files, folders, servers or tools, with its control characters shown escaped
    (an escape sequence in a model name must not drive the terminal); line feeds stay."""
    return _CONTROL.sub(lambda match: f"\\x{ord(match.group()):02x}", text)
