"""velmora info: the model report of a GGUF file."""

import dataclasses
import struct
from typing import Any, Dict, Optional, Tuple

from velmora.commands import _json
from velmora.commands._shared import fail, model_or_bundled


def register(sub) -> None:
    parser = sub.add_parser("info", help="show what a GGUF model file declares")
    parser.add_argument("model", nargs="?", default="", metavar="MODEL.gguf",
                        help="the model file, a name `velmora scan` lists, an HTTP(S) address or "
                             "hub:ORG/REPO/FILE.gguf (default: the installed SmolLM2 model, else the bundled tiny one)")
    parser.add_argument("--json", action="store_true", help="print the ModelSpec and metadata as one JSON document")
    parser.set_defaults(run=run)


class ModelFileError(Exception):
    """A model file that cannot be read, with a message for the user."""


# The figures a report and a plan need as whole numbers; a file may store any of them
# as text or as a fraction.
WHOLE_NUMBER_FIELDS = ("n_layers", "n_heads", "n_kv_heads", "head_dim", "context_length")


def read_spec(path: str) -> Any:
    """The ModelSpec of a GGUF file, its figures checked to be whole numbers."""
    from velmora.engine.reader import gguf_to_model_spec

    spec = _readable(path, gguf_to_model_spec)
    for field in WHOLE_NUMBER_FIELDS:
        value = getattr(spec, field)
        if type(value) is not int:
            raise ModelFileError(f"{path}: unusable metadata: {field} is {value!r}, not a whole number")
    return spec


def read_model(path: str) -> Tuple[Any, Dict[str, Any]]:
    """The ModelSpec and metadata of a GGUF file."""
    from velmora.engine.reader import read_gguf_metadata

    return read_spec(path), _readable(path, read_gguf_metadata)


def _readable(path: str, read):
    """read(path), its failures turned into ModelFileError."""
    try:
        return read(path)
    except OSError as error:
        raise ModelFileError(f"cannot read {path}: {error.strerror or error}") from error
    except ValueError as error:  # "Not a GGUF file: ...", unknown value types, truncated files
        raise ModelFileError(str(error)) from error
    except struct.error as error:
        raise ModelFileError(f"{path}: the GGUF header ends early ({error})") from error
    except TypeError as error:  # a metadata figure of the wrong kind, such as a text head count
        raise ModelFileError(f"{path}: unusable metadata ({error})") from error


def header_facts(header: Any) -> Optional[Dict[str, Any]]:
    """The header record without its metadata, which the document carries once already."""
    if header is None:
        return None
    facts = dataclasses.asdict(header)
    del facts["metadata"]
    return facts


def run(args) -> int:
    from velmora.commands._header import print_header_facts, read_model_file
    from velmora.engine.reader import print_model_info

    path = model_or_bundled(args.model)
    try:
        model = read_model_file(path)
    except ModelFileError as error:
        return fail(str(error))
    if args.json:
        _json.emit("info", model=path, spec=model.spec, metadata=model.metadata, header=header_facts(model.header))
    else:
        print_model_info(model.spec, model.metadata)
        print_header_facts(model)
    return 0
