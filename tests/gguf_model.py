"""Writes whole GGUF model files for tests: metadata, a tensor-info section and (sparse) tensor data."""

from __future__ import annotations

import os
import struct
from pathlib import Path
from typing import Iterable, List, Tuple

from gguf_writer import encode_gguf, encode_string

F32, Q4_0, Q8_0 = 0, 2, 8
# Elements per block and bytes per block of the types above.
_TYPE_SIZES = {F32: (1, 4), Q4_0: (32, 18), Q8_0: (32, 34)}
ALIGNMENT = 32

Tensor = Tuple[str, Tuple[int, ...], int]  # name, dimensions, type


def _aligned(n: int) -> int:
    return (n + ALIGNMENT - 1) // ALIGNMENT * ALIGNMENT


def layout(tensors: Iterable[Tensor]) -> Tuple[bytes, int]:
    """The tensor-info section for tensors laid out back to back (each aligned), and the
    size of their data."""
    infos, offset = b"", 0
    for name, dims, ggml_type in tensors:
        infos += encode_string(name) + struct.pack("<I", len(dims)) + struct.pack(f"<{len(dims)}Q", *dims)
        infos += struct.pack("<IQ", ggml_type, offset)
        elements = 1
        for d in dims:
            elements *= d
        block, size = _TYPE_SIZES[ggml_type]
        offset = _aligned(offset + elements // block * size)
    return infos, offset


def write_model(path: Path, records: list, tensors: List[Tensor], *, cut_at: int | None = None) -> Tuple[int, int]:
    """Writes the file with its data as a hole (no disk space), or cut after `cut_at`
    bytes; returns (header size up to the end of the tensor infos, whole file size)."""
    infos, data_size = layout(tensors)
    head = encode_gguf(records, n_tensors=len(tensors), tail=infos)
    total = _aligned(len(head)) + data_size
    path.write_bytes(head)
    os.truncate(path, total if cut_at is None else cut_at)
    return len(head), total


def llama_tensors(n_layers: int, width: int, vocab: int, ggml_type: int = Q8_0) -> List[Tensor]:
    """The tensors of a small llama-style model."""
    tensors: List[Tensor] = [("token_embd.weight", (width, vocab), ggml_type), ("output_norm.weight", (width,), F32)]
    for i in range(n_layers):
        tensors += [(f"blk.{i}.attn_q.weight", (width, width), ggml_type),
                    (f"blk.{i}.ffn_up.weight", (width, 4 * width), ggml_type)]
    return tensors


def element_count(tensors: List[Tensor]) -> int:
    total = 0
    for _name, dims, _type in tensors:
        n = 1
        for d in dims:
            n *= d
        total += n
    return total
