// Reading the lines of a streamed chat reply (see chat_chunks.h).
#include "core/chat_chunks.h"

#include "core/host_text.h"
#include "core/json_reader.h"
#include "core/utf8.h"

namespace velmora::core {

namespace {
constexpr std::string_view kData = "data: ";
constexpr std::string_view kDone = "data: [DONE]";
}  // namespace

ChunkOutcome ChunkReader::content_of(const JsonValue *holder) {
    // An absent holder is skipped, as the host's lookup with an empty default finds no content.
    if (!holder) return ChunkOutcome::Skip;  // .get(..., {}) gives an empty mapping
    // A present holder that is not an object is left to the host, whose lookup on it behaves
    // otherwise.
    if (holder->kind != JsonValue::Object) return ChunkOutcome::Host;
    const JsonValue *content = doc_.member(*holder, "content");
    if (!content || content->kind == JsonValue::Null) return ChunkOutcome::Skip;
    // Non-string content, or a string doc_.text cannot give, goes to the host.
    if (content->kind != JsonValue::String || !doc_.text(*content, piece_)) return ChunkOutcome::Host;
    return piece_.empty() ? ChunkOutcome::Skip : ChunkOutcome::Piece;
}

ChunkOutcome ChunkReader::sse_line(std::string_view line) {
    // Invalid UTF-8 is left to the host so that it raises its own decoding error.
    if (!is_valid_utf8(line)) return ChunkOutcome::Host;  // the host's decoding error
    const std::string_view text = strip_host(line);
    // The prefix is checked after stripping. "  data: [DONE]\r\n" strips to kDone and is skipped;
    // an "event: ..." line is skipped too.
    if (text.substr(0, kData.size()) != kData || text == kDone) return ChunkOutcome::Skip;
    if (!doc_.parse(text.substr(kData.size())) || doc_.root().kind != JsonValue::Object) return ChunkOutcome::Host;
    const JsonValue *choices = doc_.member(doc_.root(), "choices");
    if (!choices || choices->kind != JsonValue::Array) return ChunkOutcome::Host;
    // An empty choices array gives null here and goes to the host, whose choices[0] fails on it.
    const JsonValue *choice = doc_.first(*choices);
    if (!choice || choice->kind != JsonValue::Object) return ChunkOutcome::Host;
    return content_of(doc_.member(*choice, "delta"));
}

ChunkOutcome ChunkReader::ndjson_line(std::string_view line, bool &done) {
    done = false;
    bool blank = true;
    // Blank means every byte is a space or one of \t \n \v \f \r; an empty line is blank.
    for (const char c : line) blank = blank && (c == ' ' || (c >= '\t' && c <= '\r'));
    if (blank) return ChunkOutcome::Skip;
    if (!is_valid_utf8(line) || !doc_.parse(line) || doc_.root().kind != JsonValue::Object)
        return ChunkOutcome::Host;
    const JsonValue *finished = doc_.member(doc_.root(), "done");
    // Only true, false or null "done" values are read here; any other kind goes to the host, whose
    // truth test of it may differ.
    if (finished && finished->kind != JsonValue::True && finished->kind != JsonValue::False &&
        finished->kind != JsonValue::Null)
        return ChunkOutcome::Host;
    const ChunkOutcome outcome = content_of(doc_.member(doc_.root(), "message"));
    // `done` is set only when this reader answers, so an empty final message gives Skip with done
    // true.
    if (outcome != ChunkOutcome::Host) done = finished && finished->kind == JsonValue::True;
    return outcome;
}

}  // namespace velmora::core
