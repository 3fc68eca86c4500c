// Reading the lines of a streamed chat reply: server-sent events of the OpenAI-compatible
// protocol ("data: {...}") and the one-object-per-line stream of the Ollama protocol.
// Lines the fast reader is sure of are answered here; any other line is left to the
// host, which reads it with its own decoder and lookups (and raises its own errors).
#pragma once
#include <string>
#include <string_view>

#include "core/json_reader.h"

namespace velmora::core {

enum class ChunkOutcome {
    Skip,   // nothing to hand out
    Piece,  // `piece` holds the text to hand out
    Host,   // leave the line to the host
};

class ChunkReader {
public:
    // One server-sent event line (its line end included or not): the non-empty
    // choices[0].delta.content of a "data: " line, after white space is stripped as the
    // host's str.strip() does; other lines and "data: [DONE]" are skipped.
    ChunkOutcome sse_line(std::string_view line);
    // One line of an Ollama stream: the non-empty message.content, and in `done` whether
    // the object's "done" is true. A blank line is skipped.
    ChunkOutcome ndjson_line(std::string_view line, bool &done);

    // The text of the last Piece (valid UTF-8), until the next call.
    const std::string &piece() const { return piece_; }

private:
    // The non-empty text of `content` inside `holder` (an object, or absent): Piece, Skip,
    // or Host when the host would do something other than hand out text or skip.
    ChunkOutcome content_of(const JsonValue *holder);

    JsonDocument doc_;
    std::string piece_;
};

}  // namespace velmora::core
