"""read_gguf_header (paths and streams) and model_spec_from_metadata of velmora.engine.reader."""

import io
import struct

import pytest
from gguf_model import Q8_0, element_count, llama_tensors, write_model
from gguf_writer import STRING, model_records, tokenizer_records
from test_reader import RecordingStream

from velmora.commands._shared import BUNDLED_MODEL
from velmora.engine.reader import gguf_to_model_spec, model_spec_from_metadata, read_gguf_header


def test_a_stream_and_a_path_give_the_same_header(tmp_path):
    records = model_records(name="Header", block_count=2, embedding_length=128) + tokenizer_records(3000, 100)
    records.append(("tokenizer.chat_template", STRING, "{{ x }}"))
    tensors = llama_tensors(2, 128, 3000, Q8_0)
    header_size, total = write_model(tmp_path / "m.gguf", records, tensors)
    from_path = read_gguf_header(str(tmp_path / "m.gguf"))
    stream = RecordingStream((tmp_path / "m.gguf").read_bytes())
    assert read_gguf_header(stream) == from_path
    assert max(stream.requests) <= 65536  # a bounded buffer's worth at a time
    assert (from_path.n_params, from_path.header_size, from_path.data_end) == (element_count(tensors), header_size,
                                                                               total)
    assert (from_path.quantisation, from_path.vocab_size, from_path.context_length,
            from_path.has_chat_template) == ("Q4_K_M", 3000, 131072, True)
    assert from_path.metadata["general.name"] == "Header"


def test_the_bundled_model_header():
    header = read_gguf_header(str(BUNDLED_MODEL))
    assert (header.n_params, header.size_label, header.data_end) == (296000, "296K", BUNDLED_MODEL.stat().st_size)


@pytest.mark.parametrize("data, error, message", [
    (b"GGML" + bytes(20), ValueError, "Not a GGUF file"),
    (b"GGUF" + struct.pack("<IQQ", 3, 1, 0), struct.error, "unpack requires"),  # a tensor promised, none there
    (b"GGUF" + struct.pack("<IQQ", 3, 1, 0) + struct.pack("<Q", 1) + b"w" + struct.pack("<I", 5) + bytes(40),
     ValueError, "tensor w has 5 dimensions"),
])
def test_bad_headers_from_a_stream(data, error, message):
    with pytest.raises(error, match=message):
        read_gguf_header(io.BytesIO(data))


def test_model_spec_from_metadata_matches_the_file_reading():
    header = read_gguf_header(str(BUNDLED_MODEL))
    assert model_spec_from_metadata(header.metadata, BUNDLED_MODEL.stat().st_size, BUNDLED_MODEL.name) == \
        gguf_to_model_spec(str(BUNDLED_MODEL))
    unnamed = model_spec_from_metadata({"general.architecture": "llama"}, 5 * 2**20, "x.gguf")
    assert (unnamed.name, unnamed.file_size_mb, unnamed.context_length) == ("x.gguf", 5, 4096)
