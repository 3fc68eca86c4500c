"""GGUF metadata reading, ModelSpec extraction and the model report, on real files written here."""

import contextlib
import io
import os
import random
import struct

import pytest

from gguf_writer import (ARRAY, BOOL, FLOAT32, FLOAT64, INT16, INT32, INT64, STRING, UINT8, UINT32, UINT64, Raw,
                         encode_gguf, encode_string, model_records, tokenizer_records, write_gguf)
from velmora.engine import planner, reader

GiB = 1024**3


def read(tmp_path, records=(), **options):
    return reader.read_gguf_metadata(str(write_gguf(tmp_path / "m.gguf", records, **options)))


def test_minimal_file_has_only_header_figures(tmp_path):
    assert list(read(tmp_path, version=3, n_tensors=0).items()) == [("_version", 3), ("_n_tensors", 0)]


@pytest.mark.parametrize(
    "records, expected",
    [
        ([("llama.block_count", UINT32, 32)], {"llama.block_count": 32}),
        ([("i32", INT32, -5), ("u64", UINT64, 2**64 - 1), ("i64", INT64, -(2**63))],
         {"i32": -5, "u64": 2**64 - 1, "i64": -(2**63)}),
        ([("eps", FLOAT32, 1e-5)], {"eps": 9.999999747378752e-06}),
        ([("b0", BOOL, 0), ("b2", BOOL, 2)], {"b0": False, "b2": True}),
        ([("u8", UINT8, 1), ("i16", INT16, -1), ("f64", FLOAT64, 1.5), ("after", UINT32, 7)], {"after": 7}),
        ([("tokenizer.ggml.tokens", ARRAY, (STRING, ["a", b"\xff", ""])),
          ("tokenizer.ggml.scores", ARRAY, (FLOAT32, [0.5, 1.5])), ("after", STRING, "x")], {"after": "x"}),
        ([(b"bad\xc3(key", STRING, b"v\xe2\x82")], {"bad\ufffd(key": "v\ufffd"}),
        ([("a", UINT32, 1), ("b", UINT32, 2), ("a", STRING, "last")], {"a": "last", "b": 2}),
        ([("a", UINT32, 1), ("a", UINT8, 9)], {"a": 1}),  # a skipped value replaces nothing
    ],
    ids=["uint32", "integers", "float32", "bool", "skipped-scalars", "skipped-arrays", "invalid-utf8",
         "repeated-key", "repeated-skipped"],
)
def test_values_and_order(tmp_path, records, expected):
    meta = read(tmp_path, records, version=3, n_tensors=291)
    assert list(meta.items()) == [("_version", 3), ("_n_tensors", 291), *expected.items()]
    assert all(type(v) is type(expected[k]) for k, v in meta.items() if k in expected)


@pytest.mark.parametrize("version", [1, 2, 3, 0xFFFFFFFF])
def test_any_version_uses_the_64_bit_layout(tmp_path, version):
    assert read(tmp_path, [("k", UINT64, 5)], version=version) == {"_version": version, "_n_tensors": 0, "k": 5}


def test_file_keys_replace_header_figures_in_place(tmp_path):
    meta = read(tmp_path, [("x", UINT32, 1), ("_n_tensors", STRING, "file"), ("_version", BOOL, 1)], n_tensors=4)
    assert list(meta.items()) == [("_version", True), ("_n_tensors", "file"), ("x", 1)]


def written_model(tmp_path):
    records = [*model_records(name="Tiny"), *tokenizer_records(300, 500), ("rope.base", FLOAT32, 500000.0),
               ("flag", BOOL, 1), ("big", UINT64, 2**63 + 5), ("neg", INT64, -3), ("neg32", INT32, -7)]
    return write_gguf(tmp_path / "m.gguf", records)


def bundled_model(tmp_path):
    from velmora.commands._shared import BUNDLED_MODEL
    return BUNDLED_MODEL


@pytest.mark.parametrize("make", [written_model, bundled_model])
def test_agrees_with_the_gguf_package(tmp_path, make):
    gguf = pytest.importorskip("gguf")
    path = make(tmp_path)
    theirs = {}
    for field in gguf.GGUFReader(str(path)).fields.values():
        kind = field.types[0] if field.types else None
        if field.name.startswith("GGUF.") or kind in (gguf.GGUFValueType.ARRAY, gguf.GGUFValueType.UINT8,
                                                      gguf.GGUFValueType.INT8, gguf.GGUFValueType.UINT16,
                                                      gguf.GGUFValueType.INT16, gguf.GGUFValueType.FLOAT64):
            continue
        value = field.parts[field.data[0]]
        theirs[field.name] = bytes(value).decode() if kind == gguf.GGUFValueType.STRING else value[0].item()
    meta = reader.read_gguf_metadata(str(path))
    assert {k: v for k, v in meta.items() if not k.startswith("_")} == theirs
    assert len(theirs) > 10


GGUF_HEAD = encode_gguf([], n_records=1)  # a header announcing one record
LONG = 2**62


@pytest.mark.parametrize(
    "data, error, message",
    [
        (b"", ValueError, "Not a GGUF file: "),
        (b"GGU", ValueError, "Not a GGUF file: "),
        (b"hello: this is a text file\n", ValueError, "Not a GGUF file: "),
        (b"GGUF\x03\x00", struct.error, "unpack requires a buffer of 4 bytes"),
        (encode_gguf([])[:-3], struct.error, "unpack requires a buffer of 8 bytes"),
        (GGUF_HEAD, struct.error, "unpack requires a buffer of 8 bytes"),
        (GGUF_HEAD + encode_string("k") + b"\x04\x00", struct.error, "unpack requires a buffer of 4 bytes"),
        (encode_gguf([("k", BOOL, Raw(b""))]), struct.error, "unpack requires a buffer of 1 bytes"),
        (encode_gguf([("k", UINT64, Raw(b"\x01\x02"))]), struct.error, "unpack requires a buffer of 8 bytes"),
        (encode_gguf([("k", 13, Raw(b"\x00" * 8))]), ValueError, "Unknown value type 13"),
        (encode_gguf([("k", 0xFFFFFFFF, Raw(b""))]), ValueError, "Unknown value type 4294967295"),
        (encode_gguf([("k", ARRAY, (ARRAY, [(UINT8, [1])]))]), ValueError, "Unknown array type 9"),
        (encode_gguf([("k", ARRAY, Raw(struct.pack("<IQ", 13, 0)))]), ValueError, "Unknown array type 13"),
        (encode_gguf([("k", STRING, "v")], n_records=2**64 - 1), struct.error,
         "unpack requires a buffer of 8 bytes"),
    ],
    ids=["empty", "short-magic", "text", "short-version", "short-count", "missing-record", "short-type",
         "short-bool", "short-uint64", "unknown-type", "huge-type", "array-of-arrays", "unknown-array-type",
         "record-count-2**64-1"],
)
def test_malformed_files_fail_with_no_partial_result(tmp_path, data, error, message):
    path = tmp_path / "bad.gguf"
    path.write_bytes(data)
    with pytest.raises(error) as err:
        reader.read_gguf_metadata(str(path))
    assert str(err.value) == (message + str(path) if message.startswith("Not a GGUF") else message)


TRUNCATED = "GGUF data is truncated or corrupt: "


@pytest.mark.parametrize(
    "data, message",
    [
        (encode_gguf([("k", STRING, Raw(encode_string("abc", LONG))), ("n", UINT32, 1)]),
         "the value of key 'k' declares a string of 4611686018427387904 bytes at offset 37, but only 20 bytes are left"),
        (encode_gguf([("n", UINT32, 1), ("tail", ARRAY, Raw(struct.pack("<IQ", UINT8, 2**64 - 1) + b"x"))]),
         "the value of key 'tail' declares an array of 18446744073709551615 elements of 1 byte at offset 57, "
         "but only 1 bytes are left"),
        (encode_gguf([("k", ARRAY, Raw(struct.pack("<IQ", UINT64, 2**61)))]),
         "the value of key 'k' declares an array of 2305843009213693952 elements of 8 bytes at offset 37, "
         "but only 0 bytes are left"),
        (encode_gguf([("tokens", ARRAY, Raw(struct.pack("<IQ", STRING, 2**60) + encode_string("a")))]),
         "the value of key 'tokens' declares an array of 1152921504606846976 strings at offset 42, "
         "but only 9 bytes are left"),
        (encode_gguf([(b"\x1b]0;owned\x07", STRING, Raw(encode_string("", 99)))]),
         "the value of key '\\x1b]0;owned\\x07' declares a string of 99 bytes at offset 46, but only 0 bytes are left"),
        (encode_gguf([("n", UINT32, 1)], n_records=2) + encode_string("name", LONG) + struct.pack("<II", UINT32, 1),
         "the key of record 2 declares a string of 4611686018427387904 bytes at offset 41, but only 12 bytes are left"),
    ],
    ids=["string", "byte-array-at-the-end", "array-size-overflow", "string-array", "escaped-key", "key"],
)
def test_lengths_past_the_end_of_the_file_fail_at_once(tmp_path, data, message):
    path = tmp_path / "cut.gguf"
    path.write_bytes(data)
    with pytest.raises(ValueError) as err:
        reader.read_gguf_metadata(str(path))
    assert str(err.value) == TRUNCATED + message


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_path_must_be_exactly_str(tmp_path):
    path = write_gguf(tmp_path / "m.gguf")
    for bad, name in [(path, "PosixPath"), (bytes(path), "bytes"), (None, "NoneType")]:
        with pytest.raises(TypeError, match=rf"^Argument 'path' has incorrect type \(expected str, got {name}\)$"):
            reader.read_gguf_metadata(bad)
    assert reader.read_gguf_metadata(path=str(path))["_version"] == 3
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        reader.read_gguf_metadata(str(path), 1)


def test_host_file_errors_name_the_path_and_close_the_file(tmp_path):
    before = open_fds()
    missing = str(tmp_path / "missing.gguf")
    with pytest.raises(FileNotFoundError) as err:
        reader.read_gguf_metadata(missing)
    assert err.value.filename == missing and err.value.errno == 2
    with pytest.raises(IsADirectoryError):
        reader.read_gguf_metadata(str(tmp_path))
    with pytest.raises(ValueError, match="embedded null byte"):
        reader.read_gguf_metadata(str(tmp_path / "m.gguf\0x"))
    bad = tmp_path / "bad.gguf"
    bad.write_bytes(encode_gguf([("k", 13, Raw(b""))]))
    for _ in range(3):
        with pytest.raises(ValueError):
            reader.read_gguf_metadata(str(bad))
    assert open_fds() == before


# ---- the stream helpers -------------------------------------------------------------

class RecordingStream(io.BytesIO):
    """A stream that remembers every size it was asked for."""

    def __init__(self, data):
        super().__init__(data)
        self.requests = []

    def read(self, n=-1):
        self.requests.append(n)
        return super().read(n)


@pytest.mark.parametrize(
    "vtype, data, expected, consumed",
    [
        (UINT32, struct.pack("<I", 7), 7, 4),
        (INT32, struct.pack("<i", -7), -7, 4),
        (FLOAT32, struct.pack("<f", 0.1), 0.10000000149011612, 4),
        (UINT64, struct.pack("<Q", 2**64 - 1), 2**64 - 1, 8),
        (INT64, struct.pack("<q", -1), -1, 8),
        (BOOL, b"\x02", True, 1),
        (STRING, encode_string("héllo"), "héllo", 14),
        (UINT8, b"\x01", None, 1),
        (INT16, b"\x01\x02", None, 2),
        (FLOAT64, bytes(8), None, 8),
        (ARRAY, struct.pack("<IQ", STRING, 2) + encode_string("ab") + encode_string("c"), None, 31),
        (ARRAY, struct.pack("<IQ", INT16, 3) + bytes(6), None, 18),
    ],
)
def test_read_value_consumes_exactly_one_item(vtype, data, expected, consumed):
    stream = io.BytesIO(data + b"NEXT")
    value = reader._read_value(stream, vtype)
    assert value == expected and type(value) is type(expected)
    assert stream.tell() == consumed
    stream.seek(0)
    assert reader._skip_value(stream, vtype) is None and stream.tell() == consumed


def test_stream_helper_errors():
    with pytest.raises(ValueError, match="^Unknown value type 13$"):
        reader._skip_value(io.BytesIO(b""), 13)
    with pytest.raises(ValueError, match="^Unknown value type -1$"):
        reader._read_value(io.BytesIO(b""), -1)
    with pytest.raises(ValueError, match="^Unknown array type 9$"):
        reader._skip_value(io.BytesIO(struct.pack("<IQ", ARRAY, 0)), ARRAY)
    with pytest.raises(struct.error, match="^unpack requires a buffer of 8 bytes$"):
        reader._read_value(io.BytesIO(b"\x01\x02\x03"), UINT64)
    with pytest.raises(TypeError, match="a bytes-like object is required, not 'str'"):
        reader._read_string(io.StringIO("12345678"))
    assert reader._read_value(io.BytesIO(struct.pack("<I", 5)), 4.9) == 5  # numbers truncate
    with pytest.raises(TypeError, match=r"^_read_value\(\) takes exactly 2 positional arguments \(1 given\)$"):
        reader._read_value(io.BytesIO())
    with pytest.raises(TypeError, match=r"^_read_string\(\) takes exactly 1 positional argument \(2 given\)$"):
        reader._read_string(io.BytesIO(), 8)


def test_stream_errors_propagate():
    class Broken:
        def read(self, n):
            raise OSError("disk gone")

    with pytest.raises(OSError, match="disk gone"):
        reader._read_string(Broken())


def test_string_cut_short_returns_what_is_there():
    assert reader._read_string(io.BytesIO(encode_string("abc", 10))) == "abc"


class Endless:
    """A stream that never ends: every read returns all the bytes asked for, after `prefix`."""

    def __init__(self, prefix):
        self.prefix, self.handed_out = prefix, 0

    def read(self, n):
        data = (self.prefix[self.handed_out:] + b"a" * n)[:n]
        self.handed_out += n
        return data


LIMIT = "GGUF data is corrupt: a GGUF value declares "


@pytest.mark.parametrize(
    "helper, vtype, prefix, message",
    [
        (reader._read_value, STRING, struct.pack("<Q", LONG),
         "a string of 4611686018427387904 bytes at offset 0, more than the 268435456 bytes metadata may hold"),
        (reader._skip_value, STRING, struct.pack("<Q", 2**28 + 1),
         "a string of 268435457 bytes at offset 0, more than the 268435456 bytes metadata may hold"),
        (reader._skip_value, ARRAY, struct.pack("<IQ", UINT8, 2**60),
         "an array of 1152921504606846976 elements of 1 byte at offset 0, more than the 268435456 bytes "
         "metadata may hold"),
        (reader._read_value, ARRAY, struct.pack("<IQ", STRING, 2**40),
         "an array of 1099511627776 strings at offset 0, more than the 268435456 bytes metadata may hold"),
    ],
    ids=["read-string-2**62", "skip-string-over-limit", "uint8-array-2**60", "string-array-2**40"],
)
def test_stream_helpers_stay_bounded_on_a_stream_that_never_ends(helper, vtype, prefix, message):
    stream = Endless(prefix)
    with pytest.raises(ValueError) as err:
        helper(stream, vtype)
    assert str(err.value) == LIMIT + message
    assert stream.handed_out == len(prefix)  # refused before reading the body
    with pytest.raises(ValueError, match="more than the 268435456 bytes"):
        reader._read_string(Endless(struct.pack("<Q", LONG)))


def test_long_blocks_are_read_in_bounded_chunks():
    body = b"x" * (3 << 20)
    stream = RecordingStream(struct.pack("<Q", len(body)) + body + b"NEXT")
    assert len(reader._read_string(stream)) == len(body)
    stream = RecordingStream(struct.pack("<IQ", UINT8, len(body)) + body + b"NEXT")
    reader._skip_value(stream, ARRAY)
    assert stream.read(4) == b"NEXT"
    assert max(n for n in stream.requests if n != 4) <= 1 << 20


def test_short_reads_are_completed():
    class Trickle(io.BytesIO):
        def read(self, n=-1):
            return super().read(min(n, 1))

    assert reader._read_value(Trickle(encode_string("trickled")), STRING) == "trickled"
    assert reader._read_value(Trickle(struct.pack("<Q", 99)), UINT64) == 99


TRICKY_UTF8 = [b"\xc0\xaf", b"\xe0\x80\xaf", b"\xed\xa0\x80", b"\xed\x9f\xbf", b"\xf4\x90\x80\x80", b"\xf0\x8f\xbf\xbf",
               b"\xf0\x9f\x98", b"\xf0\x9f\x98\x80", b"\xe2\x82", b"\xe2\x82\xac", b"\x80\x80", b"\xff\xfe", b"\xc2",
               b"a\xf1\x80\x80z", b"\xf4\x8f\xbf\xbf", b"\xef\xbf\xbf"]


def test_utf8_replacement_matches_the_host():
    rng = random.Random(1234)
    alphabet = [bytes([b]) for b in range(256)] + TRICKY_UTF8 + [b"a", "é".encode(), "€".encode(), "😀".encode()]
    samples = TRICKY_UTF8 + [b"".join(rng.choice(alphabet) for _ in range(rng.randrange(1, 12))) for _ in range(3000)]
    for data in samples:
        assert reader._read_string(io.BytesIO(encode_string(data))) == data.decode("utf-8", "replace"), data


# ---- ModelSpec extraction -------------------------------------------------------------

def spec_of(tmp_path, records, size=None, name="model-q4.gguf"):
    return reader.gguf_to_model_spec(str(write_gguf(tmp_path / name, records, size=size)))


def test_model_spec_of_a_llama_file(tmp_path):
    spec = spec_of(tmp_path, model_records(name="Llama 3.1 8B"), size=4_920_000_000)
    assert spec == planner.ModelSpec(name="Llama 3.1 8B", file_size_mb=4692, n_params_b=8.3, n_layers=32, n_heads=32,
                                     n_kv_heads=8, head_dim=128, context_length=131072, is_moe=False)
    assert type(spec) is reader.ModelSpec is planner.ModelSpec
    assert spec.n_active_params_b is None


@pytest.mark.parametrize(
    "records, size, expected",
    [
        ([("general.file_type", UINT32, 1)], 13500 * 2**20,
         dict(name="model-q4.gguf", n_layers=0, n_heads=0, n_kv_heads=0, head_dim=128, context_length=4096,
              n_params_b=6.8, file_size_mb=13500)),
        (model_records(head_count_kv=None), GiB, dict(n_heads=32, n_kv_heads=32)),
        (model_records(embedding_length=None), GiB, dict(head_dim=0)),
        (model_records(expert_count=8), GiB, dict(is_moe=True)),
        (model_records(expert_count=0), GiB, dict(is_moe=False)),
        (model_records(file_type=7), 8000 * 2**20, dict(n_params_b=8.0)),
        (model_records(file_type=99), 1000 * 2**20 + 5, dict(n_params_b=2.0, file_size_mb=1000)),
        ([("general.architecture", STRING, "qwen2"), ("qwen2.block_count", UINT32, 28),
          ("llama.block_count", UINT32, 32)], None, dict(n_layers=28, n_params_b=0.0)),
        ([("general.architecture", UINT32, 7), ("7.block_count", UINT32, 3)], None, dict(n_layers=3)),
    ],
    ids=["no-architecture-f16", "kv-heads-default", "no-embedding", "moe", "zero-experts", "q8", "unknown-file-type",
         "other-architecture", "non-text-architecture"],
)
def test_model_spec_derivations(tmp_path, records, size, expected):
    spec = spec_of(tmp_path, records, size)
    assert {k: getattr(spec, k) for k in expected} == expected


def test_model_spec_arithmetic_faults_propagate(tmp_path):
    with pytest.raises(TypeError):
        spec_of(tmp_path, [("general.architecture", STRING, "llama"), ("llama.attention.head_count", STRING, "32")])
    text = tmp_path / "notes.gguf"
    text.write_text("not a model")
    with pytest.raises(ValueError, match=f"^Not a GGUF file: {text}$"):
        reader.gguf_to_model_spec(str(text))
    with pytest.raises(TypeError, match=r"^Argument 'path' has incorrect type \(expected str, got PosixPath\)$"):
        reader.gguf_to_model_spec(text)


def test_model_spec_reads_through_the_module(tmp_path, monkeypatch):
    path = write_gguf(tmp_path / "m.gguf", size=3 * 2**20)
    monkeypatch.setattr(reader, "read_gguf_metadata", lambda p: {"general.architecture": "x", "x.block_count": 5})
    assert reader.gguf_to_model_spec(str(path)).n_layers == 5


# ---- the model report -----------------------------------------------------------------

REPORT = (
    "\n  Model: Llama\n"
    "  ----------------------------------------\n"
    "  Parameters:  ~8.3B{moe}\n"
    "  Layers:      32\n"
    "  Heads:       32 Q / 8 KV\n"
    "  Head dim:    128\n"
    "  Context:     131,072\n"
    "  File size:   4.6 GB\n"
    "{arch}"
    "\n"
)


@pytest.mark.parametrize(
    "is_moe, meta, moe, arch",
    [
        (False, None, "", ""),
        (False, {}, "", ""),
        (True, {"general.architecture": "llama"}, " (MoE)", "  Architecture: llama\n"),
        (False, {"_version": 3}, "", "  Architecture: ?\n"),
    ],
)
def test_model_report(capsys, is_moe, meta, moe, arch):
    spec = planner.ModelSpec("Llama", 4692, 8.3, 32, 32, 8, 128, 131072, is_moe)
    args = (spec,) if meta is None else (spec, meta)
    assert reader.print_model_info(*args) is None
    assert capsys.readouterr().out == REPORT.format(moe=moe, arch=arch)


def test_model_report_formats_and_arguments(capsys):
    spec = planner.ModelSpec("m", 0, 7, 1, 1, 1, 1, 4096)
    reader.print_model_info(spec=spec, meta=None)
    out = capsys.readouterr().out
    assert "  Parameters:  ~7B\n" in out and "  Context:     4,096\n" in out and "  File size:   0.0 GB\n" in out
    with pytest.raises(TypeError, match=r"^Argument 'meta' has incorrect type \(expected dict, got list\)$"):
        reader.print_model_info(spec, [])
    # A name taken from an undecodable file name reaches the host's stream as it is.
    with contextlib.redirect_stdout(io.StringIO()) as stream:
        reader.print_model_info(planner.ModelSpec("m\udce9.gguf", 0, 7, 1, 1, 1, 1, 4096))
    assert stream.getvalue().startswith("\n  Model: m\udce9.gguf\n")
