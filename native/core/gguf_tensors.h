// The GGUF tensor-info section and what a header states exactly: parameter count (the sum
// of the tensors' element counts), where the tensor data ends, the quantisation named by
// the file type, and a size label.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/byte_reader.h"
#include "core/gguf.h"

namespace velmora::core {

// Storage of one ggml element type: `block` elements take `bytes` bytes.
struct GgmlTypeSize {
    uint32_t block;
    uint32_t bytes;
};
// Nothing for ids that name no type (retired ones included).
std::optional<GgmlTypeSize> ggml_type_size(uint32_t type);

// A tensor-info section that cannot describe a file (too many dimensions, sizes beyond
// 64 bits, a bad alignment).
class GgufTensorError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct GgufTensorSummary {
    uint64_t n_params = 0;        // sum of the element counts
    uint64_t info_end = 0;        // bytes from the start of the file to the end of the section
    uint64_t data_offset = 0;     // where the tensor data starts (info_end aligned up)
    uint64_t data_end = 0;        // where the last tensor's data ends: the size a whole file has
    bool data_end_known = true;   // false when a tensor has a type of unknown size
    uint64_t embedding_rows = 0;  // rows of token_embd.weight (the vocabulary), 0 when absent
};

// Reads `n_tensors` tensor infos (name, dimensions, type, offset) from `in`, positioned
// just after the metadata section. Only the summary is kept, so a corrupt count costs no
// memory; the stream ending inside a field throws ShortRead.
GgufTensorSummary gguf_read_tensor_infos(ByteReader &in, uint64_t n_tensors, uint64_t alignment);

struct GgufHeader {
    GgufMetadata metadata;
    GgufTensorSummary tensors;
};

// The metadata section, then the tensor-info section (alignment from "general.alignment",
// default 32).
GgufHeader gguf_read_header(ByteReader &in);
// The same for a file.
GgufHeader gguf_read_header_file(const std::string &path);

// What a header states, in the terms people use.
struct GgufFacts {
    std::string quantisation;     // named by general.file_type; empty when unknown
    std::string size_label;       // of the exact parameter count
    uint64_t vocab_size = 0;      // ARCH.vocab_size, else the embedding's rows; 0 when not stated
    uint64_t context_length = 0;  // ARCH.context_length (the trained context); 0 when not stated
    bool has_chat_template = false;
};
GgufFacts gguf_header_facts(const GgufHeader &header);

// The quantisation a "general.file_type" code names ("Q4_K_M", "F16", ...); empty for
// codes that name none. The "guessed" flag (1024) is ignored.
std::string gguf_file_type_name(uint64_t file_type);

// A parameter count as people say it: "135M", "1.7B", "8.0B", "70B" (one decimal below
// ten units, none from ten up).
std::string gguf_size_label(uint64_t n_params);

}  // namespace velmora::core
