// GGUF header and metadata key/value section: value types, reading and skipping values,
// and the ordered metadata of a file (the tensor section is never touched).
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/byte_reader.h"

namespace velmora::core {

enum GgufType : uint32_t {
    GGUF_TYPE_UINT8 = 0,
    GGUF_TYPE_INT8 = 1,
    GGUF_TYPE_UINT16 = 2,
    GGUF_TYPE_INT16 = 3,
    GGUF_TYPE_UINT32 = 4,
    GGUF_TYPE_INT32 = 5,
    GGUF_TYPE_FLOAT32 = 6,
    GGUF_TYPE_BOOL = 7,
    GGUF_TYPE_STRING = 8,
    GGUF_TYPE_ARRAY = 9,
    GGUF_TYPE_UINT64 = 10,
    GGUF_TYPE_INT64 = 11,
    GGUF_TYPE_FLOAT64 = 12,
};
inline constexpr uint32_t kGgufTypeCount = 13;

// Byte width of a fixed-width type, 0 for strings, arrays and unknown ids.
int gguf_fixed_width(uint32_t type);

// A value that is kept: unsigned integers (uint32, uint64), signed integers (int32,
// int64), float32 widened to double, bool, and text as valid UTF-8.
using GgufValue = std::variant<uint64_t, int64_t, double, bool, std::string>;

// Keys in order of first appearance, each with its last value; "_version" and
// "_n_tensors" come first.
using GgufMetadata = std::vector<std::pair<std::string, GgufValue>>;

// The most bytes a metadata string may have, and a skipped array may span when the
// source's size is unknown: memory and reading stay bounded whatever a stream declares.
inline constexpr uint64_t kMaxMetadataBytes = uint64_t{256} << 20;

class GgufError : public std::runtime_error {
public:
    enum class Kind {
        NotGguf,           // bad magic
        UnknownValueType,  // `value` is the type id
        UnknownArrayType,  // `value` is the element type id
        PastEnd,           // a length or count the bytes left cannot hold
        OverLimit,         // a length or count above kMaxMetadataBytes
    };
    GgufError(Kind kind, uint64_t value);
    // PastEnd and OverLimit: `subject` declares `detail` ("a string of 9 bytes at offset 4, ...").
    GgufError(Kind kind, const std::string &subject, const std::string &detail);
    Kind kind() const { return kind_; }
    uint64_t value() const { return value_; }
    // The same bounds failure told of `subject` (such as the key whose value it is).
    GgufError about(const std::string &subject) const { return GgufError(kind_, subject, detail_); }

private:
    Kind kind_;
    uint64_t value_ = 0;
    std::string detail_;
};

// Lengths and counts are checked before anything is read: one that runs past the end of
// a source of known size throws GgufError PastEnd, one above kMaxMetadataBytes OverLimit.

// Reads a GGUF string (64-bit length, then the bytes, decoded with U+FFFD replacement).
std::string gguf_read_string(ByteReader &in);
// Consumes a GGUF string without decoding it.
void gguf_skip_string(ByteReader &in);
// Reads one value of `type`: the kept kinds are returned, the others consumed and
// answered with nothing; unknown types throw GgufError.
std::optional<GgufValue> gguf_read_value(ByteReader &in, uint32_t type);
// Consumes one value of `type` (arrays whole); unknown types throw GgufError.
void gguf_skip_value(ByteReader &in, uint32_t type);
// Reads the header and every key/value record. Throws GgufError (NotGguf for a bad or
// short magic; bounds failures name the key and the offset), ShortRead inside
// fixed-width fields, and whatever the source throws.
GgufMetadata gguf_read_metadata(ByteReader &in);
// The same for a file, read with large buffered reads. Open and read failures throw
// std::system_error.
GgufMetadata gguf_read_file(const std::string &path);

}  // namespace velmora::core
