"""velmora info: the model report of a GGUF file."""

import struct
from typing import Any, Dict, Tuple

from velmora.commands._shared import fail, model_or_bundled


def register(sub) -> None:
    parser = sub.add_parser("info", help="show what a GGUF model file declares")
    parser.add_argument("model", nargs="?", default="", metavar="MODEL.gguf",
                        help="the model file, a name `velmora scan` lists, an HTTP(S) address or "
                             "hub:ORG/REPO/FILE.gguf (default: the bundled tiny model)")
    parser.set_defaults(run=run)


class ModelFileError(Exception):
    """A model file that cannot be read, with a message for the user."""


def read_model(path: str) -> Tuple[Any, Dict[str, Any]]:
    """The ModelSpec and metadata of a GGUF file."""
    from velmora.engine.reader import gguf_to_model_spec, read_gguf_metadata

    try:
        return gguf_to_model_spec(path), read_gguf_metadata(path)
    except OSError as error:
        raise ModelFileError(f"cannot read {path}: {error.strerror or error}") from error
    except ValueError as error:  # "Not a GGUF file: ...", unknown value types
        raise ModelFileError(str(error)) from error
    except struct.error as error:
        raise ModelFileError(f"{path}: the GGUF header ends early ({error})") from error
    except OverflowError as error:  # a corrupt array size
        raise ModelFileError(f"{path}: {error}") from error
    except TypeError as error:  # a metadata figure of the wrong kind, such as a text head count
        raise ModelFileError(f"{path}: unusable metadata ({error})") from error


def run(args) -> int:
    from velmora.commands._header import print_header_facts, read_model_file
    from velmora.engine.reader import print_model_info

    path = model_or_bundled(args.model)
    try:
        model = read_model_file(path)
    except ModelFileError as error:
        return fail(str(error))
    print_model_info(model.spec, model.metadata)
    print_header_facts(model)
    return 0
