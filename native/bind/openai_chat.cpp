// The OpenAI-compatible chat protocol shared by three adapters (see openai_chat.h).
#include "bind/openai_chat.h"

#include <optional>
#include <string_view>
#include <utility>

#include "bind/convert.h"
#include "bind/errors.h"
#include "bind/host.h"
#include "bind/http.h"
#include "bind/iterator.h"
#include "core/chat_chunks.h"

namespace velmora::bind {
using namespace nb::literals;

namespace {

// The timeout of every chat and stream request, passed where listed_models passes the caller's
// timeout_seconds; model listing uses the caller's value instead.
constexpr double kChatTimeout = 120.0;

// Subscripts as the host's value[key] does, so a missing key or index fails with the host's own
// error rather than falling back to a default.
nb::object item(nb::handle value, nb::handle key) { return checked(PyObject_GetItem(value.ptr(), key.ptr())); }

// Joins with the host's +, so the base, whose trailing "/" is already removed, plus "/v1/models"
// gives one slash between them.
nb::object endpoint(nb::handle host, const char *path) { return nb::borrow(host) + nb::str(path); }


// The request body, keys in this order: model, messages, max_tokens, temperature, stream.
nb::bytes request_body(const ChatServer &server, nb::handle messages, nb::handle given_config, bool streamed) {
    // A null handle or None config is resolved here to the defaults of the adapter module's
    // GenerationConfig, so callers may omit it.
    nb::object config = effective_config(server.module, given_config);
    // A host dict keeps insertion order, which gives the body the key order listed above.
    nb::dict body;
    body["model"] = server.model;
    body["messages"] = messages;
    body["max_tokens"] = config.attr("max_tokens");
    body["temperature"] = config.attr("temperature");
    body["stream"] = nb::bool_(streamed);
    return json_body(body);
}

// A line the fast reader left to the host, read with the host's own decoding, JSON parser
// and lookups (and so with their exceptions).
std::optional<nb::object> host_sse_line(std::string_view line, bool skip_undecodable_json) {
    // Strict UTF-8 decoding, so undecodable bytes raise; strip() also drops the line's trailing
    // newline and spaces.
    nb::object text = nb::bytes(line.data(), line.size()).attr("decode")("utf-8").attr("strip")();
    // Comment, event and blank lines, and the "[DONE]" terminator, give no piece; the caller then
    // reads on.
    if (!truthy(text.attr("startswith")("data: ")) || text.equal(nb::str("data: [DONE]")))
        return std::nullopt;
    nb::object json = import_module("json");
    nb::object data;
    try {
        // Slicing from 6 drops the "data: " prefix, so "data: {...}" parses "{...}".
        data = json.attr("loads")(text[nb::slice(nb::int_(6), nb::none(), nb::none())]);
    } catch (nb::python_error &e) {
        // Only a JSON parse error is skipped, and only when the server asks for it; any other
        // error propagates.
        if (skip_undecodable_json && e.matches(json.attr("JSONDecodeError"))) return std::nullopt;
        throw;
    }
    // choices[0] is looked up strictly, while delta and content fall back to an empty dict and "".
    nb::object first = item(item(data, nb::str("choices")), nb::int_(0));
    nb::object content = first.attr("get")("delta", nb::dict()).attr("get")("content", "");
    // Empty or None content, such as a delta carrying only a role, yields nothing, so the stream
    // moves to the next line.
    if (!truthy(content)) return std::nullopt;
    return content;
}

// Each call returns the next non-empty text piece of the reply, and nullopt once the reply ends.
class ChatStream {
public:
    ChatStream(ChatServer server, nb::handle messages, nb::handle config)
        : server_(std::move(server)), messages_(nb::borrow(messages)), config_(nb::borrow(config)) {}

    std::optional<nb::object> operator()() {
        // A null reply_ marks an unstarted stream, so the request goes out on the first call only.
        if (!reply_) start();
        std::string_view line;
        while (reply_->next_line(line)) {
            // The native reader classifies each line and keeps its state across lines; only lines
            // it cannot handle reach host_sse_line.
            switch (reader_.sse_line(line)) {
                case core::ChunkOutcome::Piece:
                    return checked(PyUnicode_DecodeUTF8(reader_.piece().data(),
                                                        static_cast<Py_ssize_t>(reader_.piece().size()), nullptr));
                case core::ChunkOutcome::Skip:
                    continue;
                case core::ChunkOutcome::Host:
                    // A nullopt here leaves the switch, and the loop reads the next line.
                    if (auto piece = host_sse_line(line, server_.skip_undecodable_json)) return piece;
            }
        }
        return std::nullopt;
    }

    // Py_VISIT skips null pointers, so once start() has reset these references nothing is visited.
    int traverse(visitproc visit, void *arg) const {
        for (const nb::object *held : {&server_.module, &server_.host, &server_.model, &messages_, &config_}) Py_VISIT(held->ptr());
        return 0;
    }

private:
    void start() {
        nb::bytes body = request_body(server_, messages_, config_, true);
        reply_ = std::make_unique<HttpReply>(endpoint(server_.host, "/v1/chat/completions"), "POST", body,
                                             server_.headers, kChatTimeout);
        // What started the request is no longer needed (no cycle through an adapter's own stream).
        server_.module.reset();
        server_.host.reset();
        server_.model.reset();
        messages_.reset();
        config_.reset();
    }

    ChatServer server_;
    nb::object messages_, config_;
    std::unique_ptr<HttpReply> reply_;
    core::ChunkReader reader_;
};

}  // namespace

nb::object listed_models(nb::handle host, const core::HttpHeaders &headers, double timeout_seconds) {
    // A GET with a null body handle.
    nb::object reply = fetch_json(endpoint(host, "/v1/models"), "GET", nb::handle(), headers, timeout_seconds);
    return reply.attr("get")("data", nb::list());
}

void append_listed_models(nb::list entries, nb::handle module, nb::handle host, const core::HttpHeaders &headers,
                          double timeout_seconds, const char *backend) {
    nb::object entry = module.attr("ModelEntry");
    for (nb::handle model : listed_models(host, headers, timeout_seconds))
        entries.append(entry("name"_a = item(model, nb::str("id")), "backend"_a = backend));
}

nb::object chat(const ChatServer &server, nb::handle messages, nb::handle config) {
    nb::bytes body = request_body(server, messages, config, false);
    nb::object reply =
        fetch_json(endpoint(server.host, "/v1/chat/completions"), "POST", body, server.headers, kChatTimeout);
    // Each level is strict: a reply without choices, message or content raises the host's lookup
    // error.
    nb::object content =
        item(item(item(item(reply, nb::str("choices")), nb::int_(0)), nb::str("message")), nb::str("content"));
    // A JSON null content is returned as None; any other value must be a str.
    if (content.is_none()) return content;
    return expect_str(content);
}

nb::object stream(ChatServer server, nb::handle messages, nb::handle config) {
    // Only builds the iterator; no request is sent until its first item is asked for.
    return iterate(ChatStream(std::move(server), messages, config));
}

}  // namespace velmora::bind
