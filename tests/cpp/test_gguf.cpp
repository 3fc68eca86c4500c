// GGUF metadata parsing over memory and files, with every buffering mode giving the same answer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <unistd.h>

#include "core/byte_reader.h"
#include "core/gguf.h"
#include "core/utf8.h"

using namespace velmora::core;

namespace {

// Builds GGUF bytes field by field.
struct Bytes {
    std::string data;
    // Writes little-endian, low byte first: u(0x0102, 2) appends the bytes 02 01.
    Bytes &u(uint64_t v, int width) {
        for (int k = 0; k < width; ++k) data.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
        return *this;
    }
    Bytes &str(std::string_view s) {
        // A string is an 8-byte length followed by its bytes, with no terminator.
        u(s.size(), 8);
        data.append(s);
        return *this;
    }
    Bytes &raw(std::string_view s) {
        data.append(s);
        return *this;
    }
    Bytes &header(uint64_t n_records, uint32_t version = 3, uint64_t n_tensors = 0) {
        // The header is 24 bytes: a 4-byte magic, a 4-byte version, an 8-byte tensor count and an
        // 8-byte record count.
        return raw("GGUF").u(version, 4).u(n_tensors, 8).u(n_records, 8);
    }
    // A record key is a string followed by a 4-byte type id, and the value comes after it.
    Bytes &key(std::string_view k, uint32_t type) { return str(k).u(type, 4); }
};

// The ways a parser meets its bytes: large read-ahead, a tiny buffer, and a stream that
// must not be read past the item.
struct Mode {
    const char *name;
    size_t capacity;
    bool exact;
};
// The 8-byte buffer makes most items straddle refills. The exact mode checks that the reader never
// asks for bytes past the current item.
const Mode kModes[] = {{"buffered", 1 << 20, false}, {"tiny", 8, false}, {"exact", 1 << 16, true}};

class Gguf : public ::testing::TestWithParam<Mode> {
protected:
    GgufMetadata parse(const std::string &data) {
        MemorySource source(data, GetParam().exact);
        ByteReader in(source, GetParam().capacity);
        return gguf_read_metadata(in);
    }
    // What parsing `data` fails with, or "no failure".
    std::string failure(const std::string &data) {
        try {
            parse(data);
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        return "no failure";
    }
};

INSTANTIATE_TEST_SUITE_P(Modes, Gguf, ::testing::ValuesIn(kModes),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_P(Gguf, MinimalFileHasOnlyHeaderFigures) {
    const auto meta = parse(Bytes().header(0, 3, 0).data);
    ASSERT_EQ(meta.size(), 2u);
    EXPECT_EQ(meta[0].first, "_version");
    EXPECT_EQ(std::get<uint64_t>(meta[0].second), 3u);
    EXPECT_EQ(meta[1].first, "_n_tensors");
    EXPECT_EQ(std::get<uint64_t>(meta[1].second), 0u);
}

TEST_P(Gguf, KeptValuesAndSkippedOnes) {
    Bytes b;
    // The header declares 14 records, version 1 and 291 tensors.
    b.header(14, 1, 291);
    b.key("u32", GGUF_TYPE_UINT32).u(32, 4);
    // 0xFFFFFFFE read as a signed 32-bit value is -2.
    b.key("i32", GGUF_TYPE_INT32).u(0xFFFFFFFE, 4);
    b.key("f32", GGUF_TYPE_FLOAT32).u(0x3727C5AC, 4);  // 1e-5 as a single
    b.key("u64", GGUF_TYPE_UINT64).u(UINT64_MAX, 8);
    b.key("i64", GGUF_TYPE_INT64).u(static_cast<uint64_t>(INT64_MIN), 8);
    // Any nonzero byte reads as true, as the expectation below shows for 2.
    b.key("bool", GGUF_TYPE_BOOL).u(2, 1);
    // The u8, i16 and f64 records and both arrays are consumed but left out of the result, as the
    // expected key list shows.
    b.key("u8", GGUF_TYPE_UINT8).u(7, 1);
    b.key("i16", GGUF_TYPE_INT16).u(7, 2);
    b.key("f64", GGUF_TYPE_FLOAT64).u(7, 8);
    b.key("tokens", GGUF_TYPE_ARRAY).u(GGUF_TYPE_STRING, 4).u(3, 8).str("a").str("").str("\xff");
    b.key("scores", GGUF_TYPE_ARRAY).u(GGUF_TYPE_FLOAT32, 4).u(3, 8).u(0, 12);
    b.key("skipped string", GGUF_TYPE_STRING).str("text");  // read: it is a kept kind
    // Invalid UTF-8 in both the key and the value is replaced, as the expected key and meta[9]
    // show.
    b.key("bad \xc3(", GGUF_TYPE_STRING).str("x\xe2\x82");
    b.key("after", GGUF_TYPE_UINT32).u(1, 4);
    const auto meta = parse(b.data);

    std::vector<std::string> keys;
    for (const auto &[k, v] : meta) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"_version", "_n_tensors", "u32", "i32", "f32", "u64", "i64", "bool",
                                              "skipped string", "bad \xef\xbf\xbd(", "after"}));
    EXPECT_EQ(std::get<uint64_t>(meta[0].second), 1u);
    EXPECT_EQ(std::get<uint64_t>(meta[1].second), 291u);
    EXPECT_EQ(std::get<uint64_t>(meta[2].second), 32u);
    EXPECT_EQ(std::get<int64_t>(meta[3].second), -2);
    // The single-precision value is widened exactly to a double, so the expected figure is not
    // exactly 1e-5.
    EXPECT_EQ(std::get<double>(meta[4].second), 9.999999747378752e-06);
    EXPECT_EQ(std::get<uint64_t>(meta[5].second), UINT64_MAX);
    EXPECT_EQ(std::get<int64_t>(meta[6].second), INT64_MIN);
    EXPECT_EQ(std::get<bool>(meta[7].second), true);
    EXPECT_EQ(std::get<std::string>(meta[9].second), "x\xef\xbf\xbd");
}

TEST_P(Gguf, RepeatedKeyKeepsFirstPositionAndLastValue) {
    Bytes b;
    // Four records give four entries: the two header figures plus "a" and "b". The second "a" and
    // the record named "_n_tensors" replace existing values in place instead of adding entries.
    b.header(4, 3, 5);
    b.key("a", GGUF_TYPE_UINT32).u(1, 4);
    b.key("_n_tensors", GGUF_TYPE_STRING).str("file");
    b.key("b", GGUF_TYPE_UINT32).u(2, 4);
    b.key("a", GGUF_TYPE_BOOL).u(0, 1);
    const auto meta = parse(b.data);
    ASSERT_EQ(meta.size(), 4u);
    EXPECT_EQ(meta[1].first, "_n_tensors");
    EXPECT_EQ(std::get<std::string>(meta[1].second), "file");
    EXPECT_EQ(meta[2].first, "a");
    EXPECT_EQ(std::get<bool>(meta[2].second), false);
    EXPECT_EQ(meta[3].first, "b");
}

struct Failure {
    const char *name;
    std::string data;
    const char *message;
};

TEST_P(Gguf, Failures) {
    const Failure cases[] = {
        {"empty", "", "Not a GGUF file"},
        {"text", "hello world, not a model", "Not a GGUF file"},
        {"short version", "GGUF\x03", "unpack requires a buffer of 4 bytes"},
        {"short record count", Bytes().raw("GGUF").u(3, 4).u(0, 8).u(1, 3).data, "unpack requires a buffer of 8 bytes"},
        {"missing record", Bytes().header(1).data, "unpack requires a buffer of 8 bytes"},
        {"short type id", Bytes().header(1).str("k").u(4, 2).data, "unpack requires a buffer of 4 bytes"},
        {"short bool", Bytes().header(1).key("k", GGUF_TYPE_BOOL).data, "unpack requires a buffer of 1 bytes"},
        {"unknown type", Bytes().header(1).key("k", 13).u(0, 8).data, "Unknown value type 13"},
        {"huge type", Bytes().header(1).key("k", 0xFFFFFFFF).data, "Unknown value type 4294967295"},
        {"array of arrays", Bytes().header(1).key("k", GGUF_TYPE_ARRAY).u(GGUF_TYPE_ARRAY, 4).u(0, 8).data,
         "Unknown array type 9"},
        {"array of unknown", Bytes().header(1).key("k", GGUF_TYPE_ARRAY).u(40, 4).u(1, 8).data,
         "Unknown array type 40"},
        {"overflowing array", Bytes().header(1).key("k", GGUF_TYPE_ARRAY).u(GGUF_TYPE_UINT64, 4).u(uint64_t{1} << 61, 8).data,
         "GGUF data is truncated or corrupt: the value of key 'k' declares an array of 2305843009213693952 elements "
         "of 8 bytes at offset 37, but only 0 bytes are left"},
        {"huge record count", Bytes().header(UINT64_MAX).key("k", GGUF_TYPE_UINT32).u(1, 4).data,
         "unpack requires a buffer of 8 bytes"},
    };
    for (const auto &c : cases) EXPECT_EQ(failure(c.data), c.message) << c.name;
}

// A length or count the bytes left cannot hold fails as soon as it is read, naming the
// key and the offset of the length or array header.
TEST_P(Gguf, DeclaredSizesPastTheEndFailAtOnce) {
    const std::string head = Bytes().header(2).key("k", GGUF_TYPE_UINT32).u(1, 4).data;  // 41 bytes
    const Failure cases[] = {
        {"string value", Bytes().raw(head).key("general.name", GGUF_TYPE_STRING).u(uint64_t{1} << 62, 8).raw("abc").data,
         "GGUF data is truncated or corrupt: the value of key 'general.name' declares a string of 4611686018427387904 "
         "bytes at offset 65, but only 3 bytes are left"},
        {"string one byte too long", Bytes().raw(head).key("s", GGUF_TYPE_STRING).u(4, 8).raw("abc").data,
         "GGUF data is truncated or corrupt: the value of key 's' declares a string of 4 bytes at offset 54, but only "
         "3 bytes are left"},
        {"key", Bytes().raw(head).u(100, 8).raw("short").data,
         "GGUF data is truncated or corrupt: the key of record 2 declares a string of 100 bytes at offset 41, but only "
         "5 bytes are left"},
        {"bytes at the end", Bytes().raw(head).key("tail", GGUF_TYPE_ARRAY).u(GGUF_TYPE_UINT8, 4).u(UINT64_MAX, 8).raw("xyz").data,
         "GGUF data is truncated or corrupt: the value of key 'tail' declares an array of 18446744073709551615 "
         "elements of 1 byte at offset 57, but only 3 bytes are left"},
        {"strings", Bytes().raw(head).key("tok", GGUF_TYPE_ARRAY).u(GGUF_TYPE_STRING, 4).u(4, 8).str("a").str("b").data,
         "GGUF data is truncated or corrupt: the value of key 'tok' declares an array of 4 strings at offset 56, but "
         "only 18 bytes are left"},
        {"string in an array", Bytes().raw(head).key("tok", GGUF_TYPE_ARRAY).u(GGUF_TYPE_STRING, 4).u(2, 8).str("a").u(50, 8).raw("bc").data,
         "GGUF data is truncated or corrupt: the value of key 'tok' declares a string of 50 bytes at offset 77, but "
         "only 2 bytes are left"},
        {"escape in the key", Bytes().raw(head).key("\x1b]0;x\x07", GGUF_TYPE_STRING).u(9, 8).data,
         "GGUF data is truncated or corrupt: the value of key '\\x1b]0;x\\x07' declares a string of 9 bytes at "
         "offset 59, but only 0 bytes are left"},
    };
    for (const auto &c : cases) EXPECT_EQ(failure(c.data), c.message) << c.name;
}

TEST_P(Gguf, ItemsEndingExactlyAtTheEndAreRead) {
    Bytes b;
    b.header(2);
    // Each declared size exactly matches the bytes that remain, and that must be accepted.
    b.key("tok", GGUF_TYPE_ARRAY).u(GGUF_TYPE_STRING, 4).u(2, 8).str("a").str("bc");
    b.key("name", GGUF_TYPE_STRING).str("last");
    const auto meta = parse(b.data);
    ASSERT_EQ(meta.size(), 3u);
    EXPECT_EQ(std::get<std::string>(meta[2].second), "last");
}

// A source that never ends and has no size, like a host stream that keeps returning data.
class EndlessSource final : public ByteSource {
public:
    explicit EndlessSource(std::string prefix) : prefix_(std::move(prefix)) {}
    // The third argument is ignored and every request is filled completely, so reading can never
    // reach an end.
    size_t read(uint8_t *dst, size_t need, size_t) override {
        // Bytes come from the prefix first, then an endless run of 'a'.
        for (size_t k = 0; k < need; ++k, ++pos_) dst[k] = pos_ < prefix_.size() ? prefix_[pos_] : 'a';
        handed_out += need;
        return need;
    }
    size_t handed_out = 0;

private:
    std::string prefix_;
    size_t pos_ = 0;
};

TEST(EndlessStream, DeclaredSizesAreBoundedByTheMetadataLimit) {
    struct Case {
        const char *name;
        std::string prefix;
        bool skip;
        uint32_t type;
        const char *message;
    };
    // With no known size, declared lengths can only be checked against kMaxMetadataBytes,
    // 268435456 in the messages. The check applies whether the value is read or skipped.
    const Case cases[] = {
        {"read string", Bytes().u(uint64_t{1} << 62, 8).data, false, GGUF_TYPE_STRING,
         "GGUF data is corrupt: a GGUF value declares a string of 4611686018427387904 bytes at offset 0, more than the "
         "268435456 bytes metadata may hold"},
        {"skipped string", Bytes().u(kMaxMetadataBytes + 1, 8).data, true, GGUF_TYPE_STRING,
         "GGUF data is corrupt: a GGUF value declares a string of 268435457 bytes at offset 0, more than the "
         "268435456 bytes metadata may hold"},
        {"byte array", Bytes().u(GGUF_TYPE_UINT8, 4).u(UINT64_MAX, 8).data, true, GGUF_TYPE_ARRAY,
         "GGUF data is corrupt: a GGUF value declares an array of 18446744073709551615 elements of 1 byte at offset "
         "0, more than the 268435456 bytes metadata may hold"},
        {"string array", Bytes().u(GGUF_TYPE_STRING, 4).u(uint64_t{1} << 40, 8).data, false, GGUF_TYPE_ARRAY,
         "GGUF data is corrupt: a GGUF value declares an array of 1099511627776 strings at offset 0, more than the "
         "268435456 bytes metadata may hold"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EndlessSource source(c.prefix);
        ByteReader in(source, 1 << 16);
        try {
            if (c.skip) gguf_skip_value(in, c.type);
            else gguf_read_value(in, c.type);
            ADD_FAILURE() << "no failure";
        } catch (const GgufError &e) {
            EXPECT_EQ(e.kind(), GgufError::Kind::OverLimit);
            EXPECT_STREQ(e.what(), c.message);
        }
        // The error must come before any payload is requested.
        EXPECT_EQ(source.handed_out, c.prefix.size());  // nothing read past the declaration
    }
    EndlessSource source(Bytes().u(5, 8).data);
    ByteReader in(source, 1 << 16);
    EXPECT_EQ(gguf_read_string(in), "aaaaa");  // a sane length reads as before
}

TEST(ByteReader, ExactSourceStopsRightAfterTheItem) {
    const std::string data = Bytes().str("héllo").u(99, 4).data;
    MemorySource source(data, true);
    // The buffer holds 4 bytes, but the 6-byte UTF-8 string is still read whole across refills.
    ByteReader in(source, 4);  // smaller than the string: read in chunks
    EXPECT_EQ(gguf_read_string(in), "héllo");
    MemorySource rest(data, true);
    ByteReader again(rest, 1 << 16);
    gguf_skip_value(again, GGUF_TYPE_STRING);
    // After the skip, the next 4 bytes read as 99 and the offset reaches the end, so the skip used
    // exactly the string's bytes.
    EXPECT_EQ(again.fixed(4), 99u);
    EXPECT_EQ(again.offset(), data.size());
}

TEST(Utf8, ReplacesMaximalInvalidSubparts) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},
        {"\x80", "\xef\xbf\xbd"},
        {"\xe2\x82", "\xef\xbf\xbd"},               // truncated three-byte sequence: one
        {"\xf0\x9f\x98", "\xef\xbf\xbd"},           // truncated four-byte sequence: one
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},   // overlong lead byte: each byte
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
        {"a\xe2\x82z", "a\xef\xbf\xbdz"},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(utf8_replace(in), out);
}

TEST(FileSource, ReadsFilesAndReportsErrno) {
    char path[] = "/tmp/velmora-gguf-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string data = Bytes().header(1, 3, 7).key("k", GGUF_TYPE_UINT32).u(5, 4).data;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    // Three entries: the two header figures plus "k".
    EXPECT_EQ(gguf_read_file(path).size(), 3u);
    unlink(path);

    auto errno_of = [](const std::string &p) {
        try {
            // Open failures come out as std::system_error carrying errno: ENOENT for the unlinked
            // file and EISDIR for a directory.
            gguf_read_file(p);
        } catch (const std::system_error &e) {
            return e.code().value();
        }
        return 0;
    };
    EXPECT_EQ(errno_of(path), ENOENT);
    EXPECT_EQ(errno_of("/tmp"), EISDIR);
}

}  // namespace
