"""GGUF metadata reader — extract model specs without loading the full model."""

from dataclasses import dataclass
from typing import Any, BinaryIO, Dict, Optional, Protocol, Union

from velmora.engine.planner import ModelSpec as ModelSpec

GGUF_TYPE_UINT8: int
GGUF_TYPE_INT8: int
GGUF_TYPE_UINT16: int
GGUF_TYPE_INT16: int
GGUF_TYPE_UINT32: int
GGUF_TYPE_INT32: int
GGUF_TYPE_FLOAT32: int
GGUF_TYPE_BOOL: int
GGUF_TYPE_STRING: int
GGUF_TYPE_ARRAY: int
GGUF_TYPE_UINT64: int
GGUF_TYPE_INT64: int
GGUF_TYPE_FLOAT64: int

_MetadataValue = Union[int, float, bool, str]

def _read_string(f: BinaryIO) -> str:
    """Read a GGUF string."""

def _read_value(f: BinaryIO, vtype: int) -> Optional[_MetadataValue]:
    """Read a GGUF value."""

def _skip_value(f: BinaryIO, vtype: int) -> None:
    """Skip a GGUF value without reading it."""

def read_gguf_metadata(path: str) -> Dict[str, _MetadataValue]:
    """Read all metadata key-value pairs from a GGUF file."""

def gguf_to_model_spec(path: str) -> ModelSpec:
    """Extract ModelSpec from GGUF file metadata."""

def print_model_info(spec: ModelSpec, meta: Optional[Dict[str, _MetadataValue]] = None) -> None:
    """Pretty-print model info."""

@dataclass
class GgufHeader:
    """What a GGUF header states: its metadata and the facts of its tensor list."""

    metadata: Dict[str, Any]
    n_params: int
    quantisation: str
    size_label: str
    vocab_size: Optional[int]
    context_length: Optional[int]
    has_chat_template: bool
    header_size: int
    data_offset: int
    data_end: Optional[int]

class _Readable(Protocol):
    def read(self, n: int, /) -> bytes: ...

def read_gguf_header(source: Union[str, _Readable]) -> GgufHeader:
    """Read a GGUF file's header, tensor list included, and the facts it states.

    source is a path or a binary stream with read(n) (which may return more than the header).
    """

def model_spec_from_metadata(meta: Dict[str, _MetadataValue], file_size: int, file_name: str) -> ModelSpec:
    """Derive a ModelSpec from GGUF metadata and the file's size in bytes; file_name names the
    model when the metadata does not."""
