"""The velmora command line: a thin front end over the extension modules.

Each command lives in its own module under velmora.commands and registers itself
with register(subparsers); its parser sets `run`, called with the parsed arguments.
Every command follows one convention: errors are one line `velmora <command>: error: ...`
on stderr, exit status 1 for a failure, 2 for a usage error, 130 after Ctrl-C.
"""

import importlib
import os
import pkgutil
import sys
from typing import List, Optional

from velmora import __version__, commands
from velmora.commands import _shared


def build_parser() -> _shared.CommandParser:
    parser = _shared.CommandParser(prog="velmora", description="Run large language models on your own machine.")
    parser.add_argument("--version", action="version", version=f"velmora {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for info in pkgutil.iter_modules(commands.__path__):
        if not info.name.startswith("_"):
            importlib.import_module(f"velmora.commands.{info.name}").register(sub)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    args, unknown = build_parser().parse_known_args(argv)
    _shared.command_name = args.command
    if unknown:  # reported here, so that the line names the command
        return _shared.usage_error(f"unrecognized arguments: {' '.join(unknown)}")
    try:
        status = args.run(args) or 0
        sys.stdout.flush()  # a full disk or a closed pipe is reported here, not at exit
        return status
    except KeyboardInterrupt:
        return 130
    except OSError as error:
        # Writing the output failed (a reader that went away, a full disk) or a file the
        # command needed could not be used.
        where = f"{error.filename}: " if error.filename else ""
        status = _shared.fail(where + (error.strerror or str(error)))
        _silence_stdout()
        return status
    except Exception as error:  # anything unforeseen still ends in one line, not a traceback
        return _shared.fail(f"{type(error).__name__}: {error}")


def _silence_stdout() -> None:
    """Points stdout at the null device, so the interpreter's own flush at exit finds nothing
    left to write into a closed pipe or a full disk."""
    try:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except (OSError, ValueError):
        pass


if __name__ == "__main__":
    sys.exit(main())
