// GGUF header and metadata key/value section: value types, reading and skipping values,
// and the ordered metadata of a file (the tensor section is never touched).
#include "core/gguf.h"

#include <bit>
#include <unordered_map>

#include "core/byte_reader.h"
#include "core/terminal_text.h"
#include "core/utf8.h"

namespace velmora::core {

namespace {

// Files are read through a 1 MiB buffer.
constexpr size_t kFileBuffer = size_t{1} << 20;

// Only the value-carrying kinds have a text here; PastEnd and OverLimit are built by the
// constructor that takes a subject and detail.
std::string error_text(GgufError::Kind kind, uint64_t value) {
    switch (kind) {
        case GgufError::Kind::NotGguf: return "Not a GGUF file";
        case GgufError::Kind::UnknownValueType: return "Unknown value type " + std::to_string(value);
        case GgufError::Kind::UnknownArrayType: return "Unknown array type " + std::to_string(value);
        case GgufError::Kind::PastEnd:
        case GgufError::Kind::OverLimit: break;
    }
    return {};
}

// On overflow the product saturates to UINT64_MAX, which exceeds every size and the limit. 2^62
// strings times 8 would otherwise wrap to 0 and pass the check.
uint64_t saturating_product(uint64_t a, uint64_t b) {
    uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// Refuses an item declared at `offset` that needs at least `bytes` more bytes: past the
// end of a source of known size, or above the metadata limit (when `always_capped`, or
// when the size is unknown). `describe` names the item ("a string of 9 bytes").
template <class Describe>
void check_declared(const ByteReader &in, uint64_t offset, uint64_t bytes, bool always_capped, Describe describe) {
    const std::optional<uint64_t> left = in.remaining();
    if (left && bytes > *left)
        throw GgufError(GgufError::Kind::PastEnd, "a GGUF value",
                        describe() + " at offset " + std::to_string(offset) + ", but only " + std::to_string(*left) +
                            " bytes are left");
    // Strings are always capped because take() stores their bytes. Skipped arrays are capped only
    // when the end is unknown, since a known size already bounds them.
    if ((always_capped || !left) && bytes > kMaxMetadataBytes)
        throw GgufError(GgufError::Kind::OverLimit, "a GGUF value",
                        describe() + " at offset " + std::to_string(offset) + ", more than the " +
                            std::to_string(kMaxMetadataBytes) + " bytes metadata may hold");
}

uint64_t string_length(ByteReader &in) {
    const uint64_t offset = in.offset();
    const uint64_t length = in.fixed(8);
    // The offset is taken before the length field, so the message points at it. The check comes
    // before take(), so a declared length never decides the allocation.
    check_declared(in, offset, length, true, [&] { return "a string of " + std::to_string(length) + " bytes"; });
    return length;
}

void skip_array(ByteReader &in) {
    const uint64_t offset = in.offset();
    const auto element_type = static_cast<uint32_t>(in.fixed(4));
    uint64_t count = in.fixed(8);
    // A string array's lower bound is 8 bytes per element, the lengths alone.
    if (element_type == GGUF_TYPE_STRING) {
        // Each string takes at least its 8-byte length.
        check_declared(in, offset, saturating_product(count, 8), false,
                       [&] { return "an array of " + std::to_string(count) + " strings"; });
        while ((count = in.skip_buffered_blocks(count)) > 0) {
            gguf_skip_string(in);
            --count;
        }
        return;
    }
    // Array elements that are arrays or strings have width 0 here; nested arrays and unknown ids
    // end as UnknownArrayType.
    const int width = gguf_fixed_width(element_type);
    if (!width) throw GgufError(GgufError::Kind::UnknownArrayType, element_type);
    const uint64_t bytes = saturating_product(count, static_cast<uint64_t>(width));
    check_declared(in, offset, bytes, false, [&] {
        return "an array of " + std::to_string(count) + " elements of " + std::to_string(width) +
               (width == 1 ? " byte" : " bytes");
    });
    in.skip(bytes);
}

}  // namespace

GgufError::GgufError(Kind kind, uint64_t value)
    : std::runtime_error(error_text(kind, value)), kind_(kind), value_(value) {}

// PastEnd messages say "truncated or corrupt", OverLimit messages just "corrupt".
GgufError::GgufError(Kind kind, const std::string &subject, const std::string &detail)
    : std::runtime_error(std::string(kind == Kind::PastEnd ? "GGUF data is truncated or corrupt: "
                                                           : "GGUF data is corrupt: ") +
                         subject + " declares " + detail),
      kind_(kind),
      detail_(detail) {}

int gguf_fixed_width(uint32_t type) {
    switch (type) {
        case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
        case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
        case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_FLOAT32: return 4;
        case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: return 8;
        default: return 0;
    }
}

std::string gguf_read_string(ByteReader &in) {
    const uint64_t length = string_length(in);
    std::string raw;
    in.take(length, raw);
    return utf8_replace(raw);
}

void gguf_skip_string(ByteReader &in) { in.skip(string_length(in)); }

std::optional<GgufValue> gguf_read_value(ByteReader &in, uint32_t type) {
    switch (type) {
        case GGUF_TYPE_UINT32: return GgufValue(in.fixed(4));
        // The 32 bits are read as int32 first so the sign carries over: 0xFFFFFFFF gives -1.
        case GGUF_TYPE_INT32: return GgufValue(int64_t{static_cast<int32_t>(in.fixed(4))});
        case GGUF_TYPE_FLOAT32:
            // The bits are reinterpreted as a float, then widened to double.
            return GgufValue(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(in.fixed(4)))));
        case GGUF_TYPE_UINT64: return GgufValue(in.fixed(8));
        case GGUF_TYPE_INT64: return GgufValue(static_cast<int64_t>(in.fixed(8)));
        case GGUF_TYPE_BOOL: return GgufValue(in.fixed(1) != 0);
        case GGUF_TYPE_STRING: return GgufValue(gguf_read_string(in));
        // uint8, int8, uint16, int16, float64 and array values are consumed and not kept; unknown
        // ids throw from gguf_skip_value.
        default: gguf_skip_value(in, type); return std::nullopt;
    }
}

void gguf_skip_value(ByteReader &in, uint32_t type) {
    if (type == GGUF_TYPE_STRING) return gguf_skip_string(in);
    if (type == GGUF_TYPE_ARRAY) return skip_array(in);
    const int width = gguf_fixed_width(type);
    if (!width) throw GgufError(GgufError::Kind::UnknownValueType, type);
    in.skip(static_cast<uint64_t>(width));
}

GgufMetadata gguf_read_metadata(ByteReader &in) {
    std::string magic;
    // take() rather than fixed(): a file shorter than 4 bytes gives a short magic and NotGguf, not
    // ShortRead.
    in.take(4, magic);
    if (magic != "GGUF") throw GgufError(GgufError::Kind::NotGguf, 0);
    const uint64_t version = in.fixed(4);
    const uint64_t n_tensors = in.fixed(8);
    const uint64_t n_records = in.fixed(8);

    GgufMetadata meta;
    std::unordered_map<std::string, size_t> position;
    auto store = [&](std::string key, GgufValue value) {
        // Each key maps to its index at first sight, so a repeated key keeps its place and takes
        // the later value. With keys a, b, a the order is _version, _n_tensors, a (second value),
        // b.
        auto [it, fresh] = position.try_emplace(key, meta.size());
        if (fresh) meta.emplace_back(std::move(key), std::move(value));
        else meta[it->second].second = std::move(value);
    };
    // These are stored before the records, so a record named "_version" replaces the header value
    // in its first place.
    store("_version", GgufValue(version));
    store("_n_tensors", GgufValue(n_tensors));
    // Every record consumes at least one fixed-width field, so a corrupt count ends at
    // the end of the source.
    for (uint64_t i = 0; i < n_records; ++i) {
        std::string key;
        try {
            key = gguf_read_string(in);
        } catch (const GgufError &e) {
            // Only bounds errors can come from reading a key; they are retold naming the record,
            // counting from 1.
            throw e.about("the key of record " + std::to_string(i + 1));
        }
        // The type is read outside the try, so a ShortRead here passes through unchanged.
        const auto type = static_cast<uint32_t>(in.fixed(4));
        try {
            if (auto value = gguf_read_value(in, type)) store(std::move(key), std::move(*value));
        } catch (const GgufError &e) {
            // Unknown-type errors pass through as they are; bounds errors are retold naming the
            // key, passed through escape_controls.
            if (e.kind() != GgufError::Kind::PastEnd && e.kind() != GgufError::Kind::OverLimit) throw;
            throw e.about("the value of key '" + escape_controls(key) + "'");
        }
    }
    return meta;
}

GgufMetadata gguf_read_file(const std::string &path) {
    // The file is closed by FileSource's destructor when this returns or throws.
    FileSource file(path);
    ByteReader in(file, kFileBuffer);
    return gguf_read_metadata(in);
}

}  // namespace velmora::core
