// GGUF tensor-info parsing (parameter count, data extent), file type names and size labels.
#include <gtest/gtest.h>

#include <string>

#include "core/byte_reader.h"
#include "core/gguf.h"
#include "core/gguf_tensors.h"

using namespace velmora::core;

namespace {

// Little-endian GGUF bytes, field by field.
struct Fields {
    // Builds little-endian GGUF images in memory with Fields and runs each through
    // gguf_read_header under three reader modes, so every expectation must hold with a large
    // buffer, an 8-byte buffer or a source in exact mode. The tests check the totals of the tensor
    // section (parameter count, end of the info table, aligned data start, data end) and the
    // GgufTensorError messages for malformed tensors and alignments. They also check the facts
    // gguf_header_facts derives from a parsed header, and the plain helpers for type sizes, file
    // type names and size labels.
    std::string data;
    Fields &num(uint64_t v, int width) {
        // Writes the low `width` bytes of v, least significant first; for example, width 4 and v =
        // 3 give the bytes 03 00 00 00.
        for (int k = 0; k < width; ++k) data.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
        return *this;
    }
    Fields &text(std::string_view s) {
        // A GGUF string is its length as an 8-byte count followed by the raw bytes, with no
        // terminator.
        num(s.size(), 8);
        data.append(s);
        return *this;
    }
    Fields &start(uint64_t n_tensors, uint64_t n_records) {
        // The magic comes first, then version 3 in 4 bytes, then the tensor count and the record
        // count in 8 bytes each; the counts are written as given, so a test can announce more
        // tensors than follow.
        data.append("GGUF");
        return num(3, 4).num(n_tensors, 8).num(n_records, 8);
    }
    // A metadata record is the key string, the 4-byte type id 4, then the 4-byte value.
    Fields &u32_record(std::string_view key, uint32_t value) { return text(key).num(4, 4).num(value, 4); }
    // Tensor info is the name, the dimension count in 4 bytes, each dimension in 8 bytes, the type
    // id in 4 bytes, and the offset in 8 bytes, counted from the data start.
    Fields &tensor(std::string_view name, std::initializer_list<uint64_t> dims, uint32_t type, uint64_t offset) {
        text(name).num(dims.size(), 4);
        for (uint64_t d : dims) num(d, 8);
        return num(type, 4).num(offset, 8);
    }
};

// A single reader configuration: the ByteReader capacity and the flag handed to MemorySource; name
// becomes the suffix of the instantiated test's name.
struct Mode {
    const char *name;
    size_t capacity;
    bool exact;
};
// The 8-byte capacity makes strings and the longer records span several buffer refills.
const Mode kModes[] = {{"buffered", 1 << 20, false}, {"tiny", 8, false}, {"exact", 1 << 16, true}};

class Tensors : public ::testing::TestWithParam<Mode> {
protected:
    // Each call builds a fresh source and reader over data in the current mode, so a test may
    // parse several images.
    GgufHeader parse(const std::string &data) {
        MemorySource source(data, GetParam().exact);
        ByteReader in(source, GetParam().capacity);
        return gguf_read_header(in);
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, Tensors, ::testing::ValuesIn(kModes),
                         [](const auto &info) { return std::string(info.param.name); });

// These are the ggml type ids used below; Q8_0, for instance, packs 32 elements into 34 bytes, as
// TypeSizes checks.
constexpr uint32_t F32 = 0, Q4_0 = 2, Q8_0 = 8, Q4_K = 12;

TEST_P(Tensors, CountsElementsAndFindsWhereTheDataEnds) {
    Fields f;
    f.start(3, 1).u32_record("llama.block_count", 1);
    f.tensor("token_embd.weight", {256, 100}, Q4_K, 0);         // 100 blocks of 144 bytes
    f.tensor("output_norm.weight", {256}, F32, 14400);         // 1024 bytes
    f.tensor("blk.0.attn_q.weight", {64, 64, 1}, Q8_0, 15424);  // 128 blocks of 34 bytes
    // The info table ends where the last tensor record ends, because nothing follows it in the
    // image.
    const size_t info_end = f.data.size();
    const GgufHeader h = parse(f.data);
    EXPECT_EQ(h.metadata.size(), 3u);
    // The count is 25600 + 256 + 4096 = 29952; the trailing dimension of 1 adds nothing.
    EXPECT_EQ(h.tensors.n_params, 256u * 100 + 256 + 64 * 64);
    EXPECT_EQ(h.tensors.info_end, info_end);
    // Without a general.alignment record, the data start is info_end rounded up to a multiple of
    // 32.
    EXPECT_EQ(h.tensors.data_offset, (info_end + 31) / 32 * 32);
    // The last tensor starts at 15424 and takes 128 * 34 = 4352 bytes, so the data ends 19776
    // bytes past the data start.
    EXPECT_EQ(h.tensors.data_end, h.tensors.data_offset + 15424 + 128 * 34);
    EXPECT_TRUE(h.tensors.data_end_known);
    // The row count is the second dimension of token_embd.weight.
    EXPECT_EQ(h.tensors.embedding_rows, 100u);
}

TEST_P(Tensors, AlignmentComesFromTheMetadata) {
    Fields f;
    f.start(1, 1).u32_record("general.alignment", 256);
    f.tensor("w", {32}, Q4_0, 0);
    const GgufHeader h = parse(f.data);
    // An alignment of 256 lifts the short info table's end up to 256.
    EXPECT_EQ(h.tensors.data_offset, 256u);
    // One Q4_0 block of 32 elements takes 18 bytes, so the data ends at 274.
    EXPECT_EQ(h.tensors.data_end, 256u + 18);
    // With no token_embd.weight tensor, the row count stays 0.
    EXPECT_EQ(h.tensors.embedding_rows, 0u);
}

TEST_P(Tensors, TypesOfUnknownSizeStillCountTheirElements) {
    Fields f;
    f.start(2, 0);
    f.tensor("a", {10, 3}, 4, 0);  // a retired type id
    f.tensor("b", {8}, F32, 0);
    const GgufHeader h = parse(f.data);
    // 10 * 3 + 8 = 38 elements are counted, even though type 4 has no known byte size.
    EXPECT_EQ(h.tensors.n_params, 38u);
    // One tensor without a byte size is enough to leave the data end unknown.
    EXPECT_FALSE(h.tensors.data_end_known);
}

TEST_P(Tensors, Failures) {
    // The parse must throw a GgufTensorError whose message contains `message`; a normal return is
    // a failure, and any other exception type escapes to the test.
    auto fails_with = [&](const std::string &data, const std::string &message) {
        try {
            parse(data);
            ADD_FAILURE() << "no error, expected " << message;
        } catch (const GgufTensorError &e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    };
    // A tensor with five dimensions is rejected.
    fails_with(Fields().start(1, 0).tensor("w", {1, 1, 1, 1, 1}, F32, 0).data, "has 5 dimensions");
    // 2^40 * 2^40 = 2^80 elements do not fit in 64 bits.
    fails_with(Fields().start(1, 0).tensor("w", {1ull << 40, 1ull << 40}, F32, 0).data, "element count exceeds");
    // 33 elements of Q4_0 leave a partial block of 32.
    fails_with(Fields().start(1, 0).tensor("w", {33}, Q4_0, 0).data, "not a whole number of blocks of 32");
    // An offset of 2^64 - 9 plus 32 * 4 = 128 bytes of F32 passes 2^64.
    fails_with(Fields().start(1, 0).tensor("w", {32}, F32, ~0ull - 8).data, "end exceeds 64 bits");
    // Each tensor fits on its own, being a whole number of blocks, but 2^63 + 2^63 = 2^64
    // overflows the running total.
    fails_with(Fields().start(2, 0).tensor("w", {1ull << 63}, Q4_0, 0).tensor("v", {1ull << 63}, Q4_0, 0).data,
               "parameter count exceeds");
    // 48 is not a power of two, and 0 is rejected with the same message.
    fails_with(Fields().start(0, 1).u32_record("general.alignment", 48).data, "power of two");
    fails_with(Fields().start(0, 1).u32_record("general.alignment", 0).data, "power of two");
    // A tensor count beyond the section: the stream ends inside a field.
    EXPECT_THROW(parse(Fields().start(1000000, 0).tensor("w", {8}, F32, 0).data), ShortRead);
}

TEST_P(Tensors, FactsTheHeaderStates) {
    Fields f;
    // String records are written by hand: the key, the type id 8, then the string value.
    f.start(1, 4).text("general.architecture").num(8, 4).text("llama").u32_record("llama.context_length", 8192);
    f.u32_record("general.file_type", 15).text("tokenizer.chat_template").num(8, 4).text("{{ messages }}");
    f.tensor("token_embd.weight", {256, 49152}, Q4_K, 0);
    const GgufFacts facts = gguf_header_facts(parse(f.data));
    // File type 15 is named Q4_K_M, as FileTypes below also checks.
    EXPECT_EQ(facts.quantisation, "Q4_K_M");
    // 256 * 49152 = 12,582,912 parameters, labelled 13M.
    EXPECT_EQ(facts.size_label, "13M");
    EXPECT_EQ(facts.vocab_size, 49152u);  // from the embedding's rows
    EXPECT_EQ(facts.context_length, 8192u);
    EXPECT_TRUE(facts.has_chat_template);

    Fields g;
    // With no embedding tensor, the vocabulary size comes from the vocab_size record of the
    // architecture that general.architecture names.
    g.start(0, 2).text("general.architecture").num(8, 4).text("qwen2").u32_record("qwen2.vocab_size", 151936);
    const GgufFacts stated = gguf_header_facts(parse(g.data));
    EXPECT_EQ(stated.vocab_size, 151936u);
    // Missing records give empty or zero facts instead of an error.
    EXPECT_EQ(stated.quantisation, "");
    EXPECT_EQ(stated.context_length, 0u);
    EXPECT_FALSE(stated.has_chat_template);
}

TEST(TypeSizes, BlockAndByteWidthsOfTheCommonTypes) {
    EXPECT_EQ(ggml_type_size(F32)->bytes, 4u);
    EXPECT_EQ(ggml_type_size(Q8_0)->block, 32u);
    EXPECT_EQ(ggml_type_size(Q8_0)->bytes, 34u);
    EXPECT_EQ(ggml_type_size(14)->bytes, 210u);  // Q6_K
    EXPECT_EQ(ggml_type_size(30)->bytes, 2u);    // BF16
    // Ids 5 and 40 have no entry and give an empty result.
    EXPECT_FALSE(ggml_type_size(5));
    EXPECT_FALSE(ggml_type_size(40));
}

TEST(FileTypes, NamesTheQuantisation) {
    EXPECT_EQ(gguf_file_type_name(0), "F32");
    EXPECT_EQ(gguf_file_type_name(3), "Q4_1");
    EXPECT_EQ(gguf_file_type_name(15), "Q4_K_M");
    // The 1024 bit does not change the name.
    EXPECT_EQ(gguf_file_type_name(15 | 1024), "Q4_K_M");
    EXPECT_EQ(gguf_file_type_name(32), "BF16");
    // Ids without a name give an empty string, not a number.
    EXPECT_EQ(gguf_file_type_name(5), "");
    EXPECT_EQ(gguf_file_type_name(1000), "");
}

TEST(SizeLabel, RoundsAsPeopleSayIt) {
    // Below 10 units a label keeps one decimal, from 10 up none; 999,600,000 rounds to 999.6M,
    // which becomes 1.0B rather than 1000M.
    const std::pair<uint64_t, const char *> cases[] = {
        {999, "999"},           {150'000, "150K"},       {134'515'008, "135M"},    {999'600'000, "1.0B"},
        {1'711'376'384, "1.7B"}, {8'030'261'248, "8.0B"}, {70'553'706'496, "71B"}, {1'200'000'000'000, "1.2T"},
    };
    for (const auto &[n, label] : cases) EXPECT_EQ(gguf_size_label(n), label) << n;
}

}  // namespace
