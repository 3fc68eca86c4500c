"""A model file's header, local or remote, and the report of what it states exactly."""

import os
import struct
from dataclasses import dataclass
from typing import Any, Dict, Optional

from velmora.commands._remote import RemoteError, RemoteModel, is_remote, read_remote_model
from velmora.commands._shared import terminal_safe


@dataclass
class ModelFile:
    """A GGUF file as info and plan see it. `header` (velmora.engine.reader.GgufHeader) is
    None when a local file ends inside its tensor-info section."""

    source: str
    spec: Any
    metadata: Dict[str, Any]
    header: Optional[Any]
    file_size: int
    remote: Optional[RemoteModel] = None

    @property
    def complete(self) -> bool:
        """Whether the file holds all the tensor data its header describes."""
        if self.header is None:
            return False
        return self.header.data_end is None or self.file_size >= self.header.data_end


def read_model_file(source: str) -> ModelFile:
    """Reads a local path, an HTTP(S) address or hub:ORG/REPO/FILE.gguf. Raises the info
    command's ModelFileError with a message for the user."""
    from velmora.commands.info import ModelFileError, read_model

    if is_remote(source):
        try:
            remote = read_remote_model(source)
        except RemoteError as error:
            raise ModelFileError(str(error)) from error
        return ModelFile(remote.url, remote.spec, remote.header.metadata, remote.header, remote.size, remote)
    spec, metadata = read_model(source)
    return ModelFile(source, spec, metadata, read_local_header(source), os.path.getsize(source))


def read_local_header(path: str) -> Optional[Any]:
    """The header of a local file whose metadata already read; None when the file ends
    inside the tensor-info section. Impossible tensor sizes raise ModelFileError."""
    from velmora.commands.info import ModelFileError
    from velmora.engine.reader import read_gguf_header

    try:
        return read_gguf_header(path)
    except struct.error:
        return None
    except (ValueError, OverflowError) as error:
        raise ModelFileError(f"{path}: {error}") from error


def print_header_facts(model: ModelFile) -> None:
    """What the header states exactly, as a block after the model report."""
    header = model.header
    facts = []
    if header is None:
        facts.append(("Incomplete", "yes: the file ends inside its tensor list"))
    else:
        file_type = model.metadata.get("general.file_type")
        quant = header.quantisation or ("unknown" if file_type is None else f"unknown (file type {file_type})")
        facts += [
            ("Quantisation", quant),
            ("Exact params", f"{header.n_params:,} ({header.size_label})"),
            ("Vocabulary", _count(header.vocab_size, "tokens")),
            ("Trained ctx", _count(header.context_length, "tokens")),
            ("Chat template", "yes" if header.has_chat_template else "no"),
        ]
        if not model.complete:
            facts.append(("Incomplete", f"yes: {model.file_size:,} bytes, the tensor data ends at {header.data_end:,}"))
    if model.remote is not None:
        remote = model.remote
        facts.append(("Read remotely", f"{remote.transferred:,} of {remote.size:,} bytes in {remote.requests} "
                                       f"range request{'s' if remote.requests != 1 else ''}"))
        facts.append(("Address", terminal_safe(remote.url)))
    lines = ["  Header facts", "  " + "-" * 40] + [f"  {label + ':':<15}{value}" for label, value in facts]
    print("\n".join(lines) + "\n")


def _count(value: Optional[int], unit: str) -> str:
    return "not stated" if not value else f"{value:,} {unit}"
