"""The velmora command line: a thin front end over the extension modules.

Each command lives in its own module under velmora.commands and registers itself
with register(subparsers); its parser sets `run`, called with the parsed arguments.
"""

import argparse
import importlib
import pkgutil
import sys
from typing import List, Optional

from velmora import __version__, commands


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="velmora", description="Run large language models on your own machine.")
    parser.add_argument("--version", action="version", version=f"velmora {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for info in pkgutil.iter_modules(commands.__path__):
        if not info.name.startswith("_"):
            importlib.import_module(f"velmora.commands.{info.name}").register(sub)
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args.run(args) or 0
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (velmora scan | head): stop quietly, as other tools do.
        import os

        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0


if __name__ == "__main__":
    sys.exit(main())
