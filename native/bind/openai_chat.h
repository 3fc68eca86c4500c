// The OpenAI-compatible chat protocol that the LM Studio, vLLM and remote adapters share:
// the model list, chat, and chat streamed as server-sent events.
#pragma once
#include <nanobind/nanobind.h>

#include "core/http_client.h"

namespace velmora::bind {
namespace nb = nanobind;

// What differs between the adapters that speak the protocol.
struct ChatServer {
    nb::object module;           // the adapter's module: its GenerationConfig gives the defaults
    nb::object host;             // base address, trailing "/" removed
    nb::object model;            // the model chat and stream address
    core::HttpHeaders headers;   // headers of chat and stream
    bool skip_undecodable_json;  // a streamed line whose JSON does not parse: skipped, or raised
};

// The models a server lists: the "data" of GET <host>/v1/models (default an empty list).
nb::object listed_models(nb::handle host, const core::HttpHeaders &headers, double timeout_seconds);

// The reply text of one chat request (choices[0].message.content, looked up strictly).
// `config` is a GenerationConfig, or a null handle or None for the defaults.
nb::object chat(const ChatServer &server, nb::handle messages, nb::handle config);

// Appends a ModelEntry (the module's record) named by each listed model's "id" to `entries`,
// for the adapter `backend`; an error raised on the way leaves the entries made before it.
void append_listed_models(nb::list entries, nb::handle module, nb::handle host, const core::HttpHeaders &headers,
                          double timeout_seconds, const char *backend);

// A lazy iterator over the reply's text pieces; nothing is sent before the first is asked for.
nb::object stream(ChatServer server, nb::handle messages, nb::handle config);

}  // namespace velmora::bind
