"""Writes GGUF files for tests and benchmarks: any key/value records, raw or invalid ones included.

Records are ``(key, vtype, value)`` tuples. Keys and strings may be ``str`` or ``bytes``
(bytes are written as they are, so invalid UTF-8 is possible). Values by type:

- fixed-width types: a number (``BOOL`` takes any int, so a byte of 2 can be written);
- ``STRING``: str or bytes;
- ``ARRAY``: ``(element_type, items)``, items encoded like values of that type; arrays of
  arrays nest the same way;
- any type, known or not: ``Raw(b"...")`` writes those bytes after the type id as they are.

``write_gguf(path, records)`` writes a file; ``encode_*`` give the bytes for stream tests.
``model_records(...)`` gives the usual llama-style keys, ``tokenizer_records(...)`` a
tokenizer of the usual shape.
"""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable, Union

UINT8, INT8, UINT16, INT16, UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY, UINT64, INT64, FLOAT64 = range(13)

_FORMATS = {
    UINT8: "<B", INT8: "<b", UINT16: "<H", INT16: "<h", UINT32: "<I", INT32: "<i", FLOAT32: "<f",
    BOOL: "<B", UINT64: "<Q", INT64: "<q", FLOAT64: "<d",
}


@dataclass(frozen=True)
class Raw:
    """Bytes written as they are in place of an encoded value."""

    data: bytes


Text = Union[str, bytes]
Record = tuple  # (key, vtype, value)


def _as_bytes(text: Text) -> bytes:
    return text.encode("utf-8") if isinstance(text, str) else bytes(text)


def encode_string(text: Text, length: int | None = None) -> bytes:
    """A GGUF string; `length` overrides the declared length (for corrupt files)."""
    data = _as_bytes(text)
    return struct.pack("<Q", len(data) if length is None else length) + data


def encode_value(vtype: int, value) -> bytes:
    if isinstance(value, Raw):
        return value.data
    if vtype == STRING:
        return encode_string(value)
    if vtype == ARRAY:
        element_type, items = value
        return struct.pack("<IQ", element_type, len(items)) + b"".join(encode_value(element_type, v) for v in items)
    if vtype in _FORMATS:
        return struct.pack(_FORMATS[vtype], value)
    raise ValueError(f"type {vtype} needs a Raw value")


def encode_record(key: Text, vtype: int, value) -> bytes:
    return encode_string(key) + struct.pack("<I", vtype) + encode_value(vtype, value)


def encode_header(n_records: int, version: int = 3, n_tensors: int = 0, magic: bytes = b"GGUF") -> bytes:
    return magic + struct.pack("<IQQ", version, n_tensors, n_records)


def encode_gguf(records: Iterable[Record], *, version: int = 3, n_tensors: int = 0, n_records: int | None = None,
                magic: bytes = b"GGUF", tail: bytes = b"") -> bytes:
    """A whole file: header, records, then `tail` (tensor section stand-in or garbage).
    `n_records` overrides the declared record count."""
    body = [encode_record(*r) for r in records]
    count = len(body) if n_records is None else n_records
    return encode_header(count, version, n_tensors, magic) + b"".join(body) + tail


def write_gguf(path: Union[str, os.PathLike], records: Iterable[Record] = (), *, size: int | None = None,
               **options) -> Path:
    """Writes the file (options as for `encode_gguf`); `size` extends it with a hole to that
    many bytes, so a multi-gigabyte model takes no disk space."""
    path = Path(path)
    path.write_bytes(encode_gguf(records, **options))
    if size is not None:
        os.truncate(path, size)
    return path


def model_records(arch: str = "llama", *, name: str | None = None, block_count: int | None = 32,
                  embedding_length: int | None = 4096, head_count: int | None = 32,
                  head_count_kv: int | None = 8, context_length: int | None = 131072,
                  expert_count: int | None = None, file_type: int | None = 15) -> list[Record]:
    """The model keys a llama-style file carries; a None figure leaves its key out."""
    records: list[Record] = [("general.architecture", STRING, arch)]
    if name is not None:
        records.append(("general.name", STRING, name))
    figures = [
        (f"{arch}.block_count", block_count), (f"{arch}.context_length", context_length),
        (f"{arch}.embedding_length", embedding_length), (f"{arch}.attention.head_count", head_count),
        (f"{arch}.attention.head_count_kv", head_count_kv), (f"{arch}.expert_count", expert_count),
        ("general.file_type", file_type),
    ]
    records += [(key, UINT32, value) for key, value in figures if value is not None]
    return records


def numeric_array(element_type: int, count: int) -> Raw:
    """An array value of `count` zero elements of a fixed-width type, built in one piece."""
    width = struct.calcsize(_FORMATS[element_type])
    return Raw(struct.pack("<IQ", element_type, count) + bytes(width * count))


def tokenizer_records(n_tokens: int, n_merges: int) -> list[Record]:
    """A tokenizer of the usual shape: token texts, scores, token types and merges."""
    return [
        ("tokenizer.ggml.model", STRING, "gpt2"),
        ("tokenizer.ggml.tokens", ARRAY, (STRING, [f"tok{i}" for i in range(n_tokens)])),
        ("tokenizer.ggml.scores", ARRAY, numeric_array(FLOAT32, n_tokens)),
        ("tokenizer.ggml.token_type", ARRAY, numeric_array(INT32, n_tokens)),
        ("tokenizer.ggml.merges", ARRAY, (STRING, [f"t{i % 977} k{i}" for i in range(n_merges)])),
        ("tokenizer.ggml.bos_token_id", UINT32, 1),
        ("tokenizer.ggml.eos_token_id", UINT32, 2),
    ]
