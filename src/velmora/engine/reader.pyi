"""GGUF metadata reader — extract model specs without loading the full model."""

from typing import BinaryIO, Dict, Optional, Union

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
