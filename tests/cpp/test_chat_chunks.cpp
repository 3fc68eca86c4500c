// Streamed chat lines: the fast JSON reader and the reading of SSE and NDJSON lines,
// including every case it must leave to the host.
#include <gtest/gtest.h>

#include <string>

#include "core/chat_chunks.h"
#include "core/json_reader.h"

using namespace velmora::core;

TEST(JsonReader, AcceptsWhatTheHostReadsTheSameWay) {
    JsonDocument doc;
    // Each text is valid JSON and must be accepted. The set covers surrounding white space,
    // top-level scalars, nested containers and both exponent cases.
    for (const char *text : {"{}", " {\"a\": [1, -0.5e+3, true, false, null, \"x\"]}\n", "[]", "\"\\u00e9\"", "0",
                             "{\"a\":{\"b\":[{}]}}", "-12.5E-7"})
        EXPECT_TRUE(doc.parse(text)) << text;
}

TEST(JsonReader, DeclinesErrorsAndWhatOnlyTheHostDecides) {
    JsonDocument doc;
    // Malformed inputs are declined, and so are inputs the reader leaves to the host: non-finite
    // literals, single quotes, a raw tab inside a string, trailing content, leading bytes before
    // the value, and a 69-digit integer.
    for (const char *text : {"", "{", "{\"a\" 1}", "{\"a\":1,}", "[1,]", "01", "1.", ".5", "+1", "-", "1e", "tru",
                             "NaN", "Infinity", "-Infinity", "{'a':1}", "\"a\tb\"", "\"\\x\"", "\"\\u12\"", "{} {}",
                             "\xEF\xBB\xBF{}", "{\"a\":1}\x0b", "1234567890123456789012345678901234567890123456789"
                             "01234567890123456789"})
        EXPECT_FALSE(doc.parse(text)) << text;
    std::string deep(100, '[');
    deep += std::string(100, ']');
    // Arrays nested 100 deep are well formed but still declined, so nesting depth is bounded.
    EXPECT_FALSE(doc.parse(deep));
}

TEST(JsonReader, MembersTakeTheLastOfRepeatedKeysAndEscapesResolve) {
    JsonDocument doc;
    // The second key is an escape that resolves to "k", so it repeats the first. The later value
    // wins, and all escapes in "t" resolve to UTF-8.
    ASSERT_TRUE(doc.parse(R"({"k": "first", "\u006b": "second", "t": "a\"b\\c\/\n\u00e9\ud83d\ude00"})"));
    std::string text;
    ASSERT_TRUE(doc.text(*doc.member(doc.root(), "k"), text));
    EXPECT_EQ(text, "second");
    ASSERT_TRUE(doc.text(*doc.member(doc.root(), "t"), text));
    EXPECT_EQ(text, "a\"b\\c/\n\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(doc.member(doc.root(), "missing"), nullptr);
    // A lone surrogate parses as a document, but text() refuses to turn it into UTF-8.
    for (const char *lone : {R"("\ud800")", R"("\udc00x")", R"("\ud800\u0041")"}) {
        ASSERT_TRUE(doc.parse(lone));
        EXPECT_FALSE(doc.text(doc.root(), text)) << lone;
    }
}

TEST(ChatChunks, ServerSentEventLines) {
    // One reader is reused for every line. piece() is checked only after a Piece outcome.
    ChunkReader reader;
    struct Case {
        const char *line;
        ChunkOutcome outcome;
        const char *piece;
    } cases[] = {
        {"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n", ChunkOutcome::Piece, "Hi"},
        {"  data: {\"choices\":[{\"delta\":{\"content\":\"\\u00e9\"}}]}  \r\n", ChunkOutcome::Piece, "\xC3\xA9"},
        {"data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}", ChunkOutcome::Skip, ""},
        {"data: {\"choices\":[{\"delta\":{\"content\":null}}]}", ChunkOutcome::Skip, ""},
        {"data: {\"choices\":[{\"index\":0}]}", ChunkOutcome::Skip, ""},
        {": keep-alive\n", ChunkOutcome::Skip, ""},
        {"event: message\n", ChunkOutcome::Skip, ""},
        {"data: [DONE]\n", ChunkOutcome::Skip, ""},
        {"data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}", ChunkOutcome::Skip, ""},
        {"\n", ChunkOutcome::Skip, ""},
        // Left to the host: its decoding error, its JSON error, its KeyError, IndexError,
        // AttributeError, a non-text content, white space only the host strips.
        {"data: {\"choices\":[{\"delta\":{\"content\":\"\xFF\"}}]}", ChunkOutcome::Host, ""},
        {"data: not json", ChunkOutcome::Host, ""},
        {"data: {\"id\":1}", ChunkOutcome::Host, ""},
        {"data: {\"choices\":[]}", ChunkOutcome::Host, ""},
        {"data: {\"choices\":[{\"delta\":null}]}", ChunkOutcome::Host, ""},
        {"data: {\"choices\":[{\"delta\":{\"content\":5}}]}", ChunkOutcome::Host, ""},
        {"data: {\"choices\":[{\"delta\":{\"content\":\"\\ud800\"}}]}", ChunkOutcome::Host, ""},
        {"data: [1]", ChunkOutcome::Host, ""},
        {"\xC2\xA0" "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}", ChunkOutcome::Piece, "x"},
    };
    for (const Case &c : cases) {
        // The cases show several rules: the "data:" prefix needs its space, surrounding white
        // space and a trailing CR LF are stripped, and comments, events, [DONE], null content and
        // role-only deltas are skipped.
        EXPECT_EQ(reader.sse_line(c.line), c.outcome) << c.line;
        if (c.outcome == ChunkOutcome::Piece) EXPECT_EQ(reader.piece(), c.piece) << c.line;
    }
}

TEST(ChatChunks, OllamaLines) {
    ChunkReader reader;
    // done starts true so the test can see each line clear it.
    bool done = true;
    EXPECT_EQ(reader.ndjson_line("{\"message\":{\"content\":\"Hi\"},\"done\":false}\n", done), ChunkOutcome::Piece);
    EXPECT_EQ(reader.piece(), "Hi");
    EXPECT_FALSE(done);
    // Empty content on the last line is skipped, yet done is still set.
    EXPECT_EQ(reader.ndjson_line("{\"message\":{\"content\":\"\"},\"done\":true}\n", done), ChunkOutcome::Skip);
    EXPECT_TRUE(done);
    EXPECT_EQ(reader.ndjson_line("{\"message\":{\"content\":\"end\"},\"done\":true}", done), ChunkOutcome::Piece);
    EXPECT_TRUE(done);
    // A blank line is skipped and resets done to false.
    EXPECT_EQ(reader.ndjson_line(" \r\n", done), ChunkOutcome::Skip);
    EXPECT_FALSE(done);
    EXPECT_EQ(reader.ndjson_line("{\"other\":1}\n", done), ChunkOutcome::Skip);
    for (const char *line : {"not json\n", "{\"message\":null}", "{\"message\":{\"content\":\"x\"},\"done\":1}",
                             "[1]", "{\"message\":{\"content\":\"\xFF\"}}", "{\"message\":{\"content\":[1]}}"}) {
        // Non-JSON, a null message, a non-boolean done, a top-level array, invalid UTF-8 and
        // non-text content are each left to the host, with done cleared.
        EXPECT_EQ(reader.ndjson_line(line, done), ChunkOutcome::Host) << line;
        EXPECT_FALSE(done) << line;
    }
}
