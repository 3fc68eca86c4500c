// The GGUF tensor-info section and what a header states exactly: parameter count, data
// extent, quantisation by file type, size label.
#include "core/gguf_tensors.h"

#include "core/byte_reader.h"
#include "core/gguf.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace velmora::core {

namespace {

// The buffer size handed to ByteReader when a header is read from a file: 1 << 20 = 1048576 bytes.
constexpr size_t kFileBuffer = size_t{1} << 20;
constexpr uint64_t kDefaultAlignment = 32;
constexpr uint32_t kMaxDims = 4;  // ggml tensors have at most four dimensions
constexpr std::string_view kEmbeddingTensor = "token_embd.weight";

// Indexed by ggml type id; {0, 0} marks ids that are retired or were never used.
constexpr std::array<GgmlTypeSize, 40> kTypeSizes{{
    {1, 4},     {1, 2},     {32, 18},  {32, 20},  {0, 0},    {0, 0},    {32, 22},  {32, 24},
    {32, 34},   {32, 36},   {256, 84}, {256, 110}, {256, 144}, {256, 176}, {256, 210}, {256, 292},
    {256, 66},  {256, 74},  {256, 98}, {256, 50}, {32, 18},  {256, 110}, {256, 82}, {256, 136},
    {1, 1},     {1, 2},     {1, 4},    {1, 8},    {1, 8},    {256, 56}, {1, 2},    {0, 0},
    {0, 0},     {0, 0},     {256, 54}, {256, 66}, {0, 0},    {0, 0},    {0, 0},    {32, 17},
}};

// Indexed by llama.cpp file type code; empty for retired codes.
constexpr std::array<std::string_view, 39> kFileTypes{{
    "F32",     "F16",     "Q4_0",    "Q4_1",    "Q4_1_SOME_F16", "", "", "Q8_0",
    "Q5_0",    "Q5_1",    "Q2_K",    "Q3_K_S",  "Q3_K_M",  "Q3_K_L",  "Q4_K_S",  "Q4_K_M",
    "Q5_K_S",  "Q5_K_M",  "Q6_K",    "IQ2_XXS", "IQ2_XS",  "Q2_K_S",  "IQ3_XS",  "IQ3_XXS",
    "IQ1_S",   "IQ4_NL",  "IQ3_S",   "IQ3_M",   "IQ2_S",   "IQ2_M",   "IQ4_XS",  "IQ1_M",
    "BF16",    "",        "",        "",        "TQ1_0",   "TQ2_0",   "MXFP4_MOE",
}};
constexpr uint64_t kGuessedFileType = 1024;

// Throws GgufTensorError naming `what` instead of letting the product wrap, so a corrupt dimension
// can never turn into a small, plausible size.
uint64_t checked_mul(uint64_t a, uint64_t b, const char *what) {
    uint64_t out;
    if (__builtin_mul_overflow(a, b, &out)) throw GgufTensorError(std::string(what) + " exceeds 64 bits");
    return out;
}

uint64_t checked_add(uint64_t a, uint64_t b, const char *what) {
    uint64_t out;
    if (__builtin_add_overflow(a, b, &out)) throw GgufTensorError(std::string(what) + " exceeds 64 bits");
    return out;
}

// Linear scan in metadata order: the first entry with the key wins, so a duplicated key resolves
// to its earliest value.
const GgufValue *find(const GgufMetadata &meta, std::string_view key) {
    for (const auto &[k, value] : meta)
        if (k == key) return &value;
    return nullptr;
}

// A positive integer value, 0 for anything else.
uint64_t positive(const GgufValue *value) {
    // An unsigned value is returned as it is, even 0; a signed one only when above 0; any other
    // alternative, such as a string, gives 0.
    if (!value) return 0;
    if (const auto *u = std::get_if<uint64_t>(value)) return *u;
    if (const auto *i = std::get_if<int64_t>(value); i && *i > 0) return static_cast<uint64_t>(*i);
    return 0;
}

uint64_t alignment_of(const GgufMetadata &meta) {
    const GgufValue *value = find(meta, "general.alignment");
    if (!value) return kDefaultAlignment;
    const uint64_t alignment = positive(value);
    // A key that is present but is not a positive integer gives 0 here and is rejected as well.
    // Clearing the lowest set bit leaves 0 only for powers of two: 64 & 63 = 0 passes, while 48 &
    // 47 = 32 throws.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
        throw GgufTensorError("general.alignment is not a power of two");
    return alignment;
}

// A missing count gives 0, so the section is read as empty. A signed value throws here instead of
// being converted the way positive() converts it.
uint64_t tensor_count_of(const GgufMetadata &meta) {
    const GgufValue *value = find(meta, "_n_tensors");
    if (value && !std::holds_alternative<uint64_t>(*value))
        throw GgufTensorError("the tensor count is not an unsigned integer");
    return value ? std::get<uint64_t>(*value) : 0;
}

}  // namespace

// Rejecting a block of 0 here also keeps gguf_read_tensor_infos from dividing by zero.
std::optional<GgmlTypeSize> ggml_type_size(uint32_t type) {
    if (type >= kTypeSizes.size() || kTypeSizes[type].block == 0) return std::nullopt;
    return kTypeSizes[type];
}

// One pass over the infos. It sums the element counts, notes the embedding's rows and keeps the
// largest offset plus byte size as the data extent. It then aligns the section's end upward to
// find where the data starts. It leaves `in` just past the last info.
GgufTensorSummary gguf_read_tensor_infos(ByteReader &in, uint64_t n_tensors, uint64_t alignment) {
    GgufTensorSummary out;
    uint64_t data_size = 0;  // end of the furthest tensor, relative to the data start
    // Every tensor consumes fixed-width fields, so a corrupt count ends at the end of the source.
    for (uint64_t i = 0; i < n_tensors; ++i) {
        const std::string name = gguf_read_string(in);
        const auto n_dims = static_cast<uint32_t>(in.fixed(4));
        if (n_dims > kMaxDims)
            throw GgufTensorError("tensor " + name + " has " + std::to_string(n_dims) + " dimensions (at most 4)");
        // Dimensions that are not read stay 1, so a tensor with no dimensions counts as one
        // element.
        uint64_t dims[kMaxDims] = {1, 1, 1, 1};
        uint64_t elements = 1;
        for (uint32_t d = 0; d < n_dims; ++d) {
            dims[d] = in.fixed(8);
            elements = checked_mul(elements, dims[d], "a tensor's element count");
        }
        const auto type = static_cast<uint32_t>(in.fixed(4));
        const uint64_t offset = in.fixed(8);
        // Counted before the type check, so tensors of unknown type still add to the parameter
        // count.
        out.n_params = checked_add(out.n_params, elements, "the parameter count");
        // The second dimension is the row count; a later tensor with the same name overwrites it.
        if (name == kEmbeddingTensor && n_dims >= 2) out.embedding_rows = dims[1];
        const auto size = ggml_type_size(type);
        // Its byte size is unknown, so it is left out of the extent, and data_end covers only the
        // other tensors.
        if (!size) {
            out.data_end_known = false;
            continue;
        }
        // Rows must hold whole blocks. With a block of 32, a row of 4096 elements is 128 blocks,
        // and a row of 4100 throws.
        if (dims[0] % size->block != 0)
            throw GgufTensorError("tensor " + name + " has rows of " + std::to_string(dims[0]) +
                                  " elements, not a whole number of blocks of " + std::to_string(size->block));
        // dims[0] is a multiple of the block, so elements / block is exact. With a block of 32
        // taking 18 bytes, a 4096 x 4096 tensor has 16777216 elements, 524288 blocks and 9437184
        // bytes.
        const uint64_t bytes = checked_mul(elements / size->block, size->bytes, "a tensor's byte size");
        // Offsets are relative to the data start and may come in any order, so the extent is the
        // largest end, not a sum of sizes.
        const uint64_t end = checked_add(offset, bytes, "a tensor's end");
        if (end > data_size) data_size = end;
    }
    out.info_end = in.offset();
    // Rounds up to the alignment, which must not be 0. An info_end of 1000 with an alignment of 32
    // gives padded 1031, and 1031 - 7 = 1024; an info_end already at 1024 stays at 1024.
    const uint64_t padded = checked_add(out.info_end, alignment - 1, "the data offset");
    out.data_offset = padded - padded % alignment;
    out.data_end = checked_add(out.data_offset, data_size, "the data end");
    return out;
}

GgufHeader gguf_read_header(ByteReader &in) {
    // The metadata must be read first: it supplies the count and the alignment, and it leaves `in`
    // at the start of the tensor infos.
    GgufHeader header{gguf_read_metadata(in), {}};
    // Both arguments are computed before any tensor info is read, so a bad alignment or count
    // throws while `in` is still at the start of the section.
    header.tensors =
        gguf_read_tensor_infos(in, tensor_count_of(header.metadata), alignment_of(header.metadata));
    return header;
}

GgufHeader gguf_read_header_file(const std::string &path) {
    // Only the metadata and the tensor infos are parsed; the tensor data itself is not consumed.
    FileSource file(path);
    ByteReader in(file, kFileBuffer);
    return gguf_read_header(in);
}

GgufFacts gguf_header_facts(const GgufHeader &header) {
    const GgufMetadata &meta = header.metadata;
    GgufFacts facts;
    // An unsigned code, or a signed one that is not negative, is named. A negative or non-integer
    // value leaves quantisation empty.
    if (const GgufValue *file_type = find(meta, "general.file_type")) {
        if (const auto *u = std::get_if<uint64_t>(file_type)) facts.quantisation = gguf_file_type_name(*u);
        else if (const auto *i = std::get_if<int64_t>(file_type); i && *i >= 0)
            facts.quantisation = gguf_file_type_name(static_cast<uint64_t>(*i));
    }
    facts.size_label = gguf_size_label(header.tensors.n_params);
    // When general.architecture is missing or is not a string, arch stays empty, and the lookups
    // below use keys that begin with ".".
    std::string arch;
    if (const GgufValue *value = find(meta, "general.architecture"))
        if (const auto *text = std::get_if<std::string>(value)) arch = *text;
    facts.vocab_size = positive(find(meta, arch + ".vocab_size"));
    // A missing or non-positive vocab_size falls back to the rows of token_embd.weight, which are
    // themselves 0 when that tensor is absent.
    if (!facts.vocab_size) facts.vocab_size = header.tensors.embedding_rows;
    facts.context_length = positive(find(meta, arch + ".context_length"));
    const GgufValue *chat_template = find(meta, "tokenizer.chat_template");
    facts.has_chat_template = chat_template && std::holds_alternative<std::string>(*chat_template);
    return facts;
}

std::string gguf_file_type_name(uint64_t file_type) {
    // Clears only the 1024 bit, so 1024 + 15 reads as 15, "Q4_K_M". Codes past the end of the
    // table, and retired codes, give an empty string.
    file_type &= ~kGuessedFileType;
    return file_type < kFileTypes.size() ? std::string(kFileTypes[file_type]) : std::string();
}

std::string gguf_size_label(uint64_t n_params) {
    constexpr struct {
        double scale;
        char suffix;
    } kUnits[] = {{1e12, 'T'}, {1e9, 'B'}, {1e6, 'M'}, {1e3, 'K'}};
    const double n = static_cast<double>(n_params);
    // Units are tried largest first, so the first scale the count reaches picks the suffix.
    for (const auto &unit : kUnits) {
        if (n < unit.scale * 0.9995) continue;  // 999.6M reads as 1.0B
        const double value = n / unit.scale;
        char text[32];
        // Below 9.95 one decimal is kept: 1.7e9 gives "1.7B" and 8.03e9 gives "8.0B". From 9.95 up
        // the value is rounded to a whole number: 9.96e9 gives "10B" rather than "10.0B", and
        // 70.6e9 gives "71B".
        std::snprintf(text, sizeof text, value < 9.95 ? "%.1f%c" : "%.0f%c", value, unit.suffix);
        return text;
    }
    // Counts below 999.5 are printed as plain digits: 999 gives "999", while 1000 gives "1.0K".
    return std::to_string(n_params);
}

}  // namespace velmora::core
