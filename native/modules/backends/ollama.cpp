// velmora.backends.ollama: OllamaBackend, an adapter for a running Ollama server's REST API.
#include <algorithm>
#include <optional>
#include <string_view>

#include "bind/adapter.h"
#include "bind/http.h"
#include "core/chat_chunks.h"

namespace {

constexpr const char *kDefaultHost = "http://localhost:11434";
constexpr const char *kDownloadPage = "https://ollama.com/download";
// Used by _request for every call, including the open response it returns when `stream` is true.
constexpr double kRequestTimeout = 120.0;
// Only ChatStream's own connection uses this; _request's streamed path keeps kRequestTimeout.
constexpr double kStreamTimeout = 300.0;  // a streamed reply may pause long between lines
// The warm-up's num_ctx is min(n_ctx, 2048): n_ctx 4096 gives 2048, n_ctx 1024 stays 1024.
constexpr int64_t kWarmUpContextCap = 2048;

nb::object module_attr(const char *name) { return bind::self_module.attr(name); }

core::HttpHeaders json_headers() { return {{"Content-Type", "application/json"}}; }

// The Ollama options of a generation config, in the server's names.
nb::dict generation_options(nb::handle config) {
    // Fields keep their names except max_tokens, which Ollama calls num_predict.
    nb::dict options;
    options["temperature"] = config.attr("temperature");
    options["top_p"] = config.attr("top_p");
    options["top_k"] = config.attr("top_k");
    options["repeat_penalty"] = config.attr("repeat_penalty");
    options["num_predict"] = config.attr("max_tokens");
    return options;
}

nb::dict chat_body(nb::handle self, nb::handle messages, nb::handle config, bool streamed) {
    nb::dict body;
    body["model"] = self.attr("_model");
    body["messages"] = messages;
    body["stream"] = nb::bool_(streamed);
    body["options"] = generation_options(bind::effective_config(bind::self_module, config));
    return body;
}

// A model's size in billions of parameters from Ollama's text ("7B", "0.5B"): every "B"
// removed, then a trailing "M" read as millions ("137M": 0.137); text that is no number gives 0.0.
nb::object parameters_in_billions(nb::handle size) {
    // Traces: "7B" gives 7.0; "137M" gives 137.0 / 1000 = 0.137; "abc" gives ValueError and so
    // 0.0.
    nb::object builtins = bind::import_module("builtins");
    try {
        // A value that is not a str goes to float() as is: the number 7 gives 7.0, None raises
        // TypeError and gives 0.0.
        if (!PyUnicode_Check(size.ptr())) return builtins.attr("float")(size);
        nb::object text = size.attr("replace")("B", "");
        if (bind::truthy(text.attr("endswith")("M")))
            return builtins.attr("float")(text[nb::slice(nb::none(), nb::int_(-1), nb::none())]) / nb::int_(1000);
        return builtins.attr("float")(text);
    } catch (nb::python_error &e) {
        // Only conversion errors become 0.0; any other error propagates.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return nb::float_(0.0);
    }
}

nb::object init(nb::handle self, nb::str host) {
    self.attr("_host") = host.attr("rstrip")("/");
    self.attr("_model") = "";
    self.attr("_loaded") = false;
    return nb::none();
}

nb::object name(nb::handle) { return nb::str("ollama"); }

nb::object is_loaded(nb::handle self) {
    // Both are needed: load() sets _loaded and names the model, and unload() clears both.
    return nb::bool_(bind::truthy(self.attr("_loaded")) && bind::truthy(self.attr("_model")));
}

// One request to the server: the parsed reply, the open response (`stream`), or None when
// the server cannot be reached or answers with an error status.
nb::object request(nb::handle self, nb::str endpoint, nb::handle data, nb::handle method, bool stream) {
    nb::object url = self.attr("_host") + endpoint;
    // An empty dict counts as no body, so it sends a GET with no JSON headers.
    const bool has_body = bind::truthy(data);
    nb::object body = has_body ? nb::object(bind::json_body(data)) : nb::object();
    // An explicit method wins; otherwise a body means POST and none means GET.
    nb::object verb = bind::truthy(method) ? nb::borrow(method) : nb::object(nb::str(has_body ? "POST" : "GET"));
    const core::HttpHeaders headers = has_body ? json_headers() : core::HttpHeaders();
    try {
        // The caller gets the open response and reads it itself.
        if (stream) return bind::host_urlopen(url, verb, body, headers, kRequestTimeout);
        return bind::fetch_json(url, bind::utf8(verb).c_str(), body, headers, kRequestTimeout);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;  // URL errors, HTTP errors, resets and time-outs
        return nb::none();
    }
}

nb::object detect(nb::handle self) {
    nb::object info = module_attr("BackendInfo");
    // Goes through the "_request" attribute, so a replaced _request is the one used; None or an
    // empty reply means not running.
    nb::object reply = self.attr("_request")("/api/version");
    if (!bind::truthy(reply))
        return info("name"_a = "ollama", "version"_a = "", "available"_a = false,
                    "details"_a = nb::str("Ollama not running. Install: ") + nb::str(kDownloadPage));
    // A missing version gives "" in the details text but "unknown" in the version field.
    nb::object details = nb::str("Ollama ") + bind::text_of(reply.attr("get")("version", "")) + nb::str(" at ") +
                         self.attr("_host");
    return info("name"_a = "ollama", "version"_a = reply.attr("get")("version", "unknown"), "available"_a = true,
                "details"_a = details);
}

nb::object list_models(nb::handle self) {
    nb::list entries;
    nb::object reply = self.attr("_request")("/api/tags");
    if (!bind::truthy(reply)) return std::move(entries);
    nb::object entry = module_attr("ModelEntry");
    for (nb::handle model : reply.attr("get")("models", nb::list())) {
        nb::object details = model.attr("get")("details", nb::dict());
        // The host's // works for int and float sizes alike; a missing size gives 0.
        nb::object size_mb = bind::checked(PyNumber_FloorDivide(model.attr("get")("size", 0).ptr(),
                                                                nb::int_(1048576).ptr()));
        entries.append(entry("name"_a = model.attr("get")("name", ""), "size_mb"_a = size_mb,
                             "family"_a = details.attr("get")("family", ""),
                             "quant"_a = details.attr("get")("quantization_level", ""), "backend"_a = "ollama",
                             "parameters_b"_a = parameters_in_billions(details.attr("get")("parameter_size", "0"))));
    }
    return std::move(entries);
}

nb::object pull(nb::handle self, nb::str model_name, nb::handle) {
    nb::dict body;
    body["name"] = model_name;
    // With streaming off, the server answers once, when the pull has ended.
    body["stream"] = false;
    nb::object reply = self.attr("_request")("/api/pull", body);
    // Only a status of exactly "success" counts; no reply or any other status gives "".
    if (bind::truthy(reply) && reply.attr("get")("status").equal(nb::str("success"))) return std::move(model_name);
    return nb::str("");
}

nb::object load(nb::handle self, nb::str model_ref, int64_t n_ctx, int64_t, int64_t, nb::str, nb::str,
                bind::Keywords) {
    // The model is named first, and _loaded is set even when the warm-up fails.
    self.attr("_model") = model_ref;
    // A warm-up generation of one token; whether it worked is not tracked.
    bind::neutral_on_error(
        [&] {
            nb::dict options;
            options["num_predict"] = 1;
            options["num_ctx"] = std::min(n_ctx, kWarmUpContextCap);
            nb::dict body;
            body["model"] = model_ref;
            body["prompt"] = "hi";
            body["options"] = options;
            body["stream"] = false;
            // _request already turns connection errors into None; neutral_on_error catches
            // whatever else the warm-up raises.
            self.attr("_request")("/api/generate", body);
        },
        nullptr);
    self.attr("_loaded") = true;
    return nb::none();
}

nb::object chat(nb::handle self, nb::handle messages, nb::handle config) {
    nb::object reply = self.attr("_request")("/api/chat", chat_body(self, messages, config, false));
    if (!bind::truthy(reply)) return nb::str("");
    nb::object content = reply.attr("get")("message", nb::dict()).attr("get")("content", "");
    // None is returned as it is; any other content must be a str.
    return content.is_none() ? content : nb::object(bind::expect_str(content));
}

// A line the fast reader left to the host: its own decoding, JSON parser and lookups. Sets
// `done` when the object ends the reply.
std::optional<nb::object> host_line(std::string_view line, bool &done) {
    nb::bytes raw(line.data(), line.size());
    // Lines of only whitespace give no piece and leave `done` unchanged.
    if (!bind::truthy(raw.attr("strip")())) return std::nullopt;
    nb::object json = bind::import_module("json");
    // Strict decoding: invalid UTF-8 raises UnicodeDecodeError, which is not caught here and ends
    // the stream with ChatStream's error piece.
    nb::object text = raw.attr("decode")("utf-8");
    nb::object data;
    try {
        data = json.attr("loads")(text);
    } catch (nb::python_error &e) {
        // Only malformed JSON is skipped; other errors propagate.
        if (!e.matches(json.attr("JSONDecodeError"))) throw;
        return std::nullopt;
    }
    nb::object content = data.attr("get")("message", nb::dict()).attr("get")("content", "");
    // Read before the content check, so a final object with empty content still ends the stream.
    done = bind::truthy(data.attr("get")("done"));
    if (!bind::truthy(content)) return std::nullopt;
    return content;
}

// Ollama's stream: one JSON object per line, up to the one whose "done" is true. A failure
// once the request is under way ends it with one last piece that names the error.
class ChatStream {
public:
    ChatStream(nb::handle self, nb::handle messages, nb::handle config)
        : self_(nb::borrow(self)), messages_(nb::borrow(messages)), config_(nb::borrow(config)) {}

    std::optional<nb::object> operator()() {
        // Also true after an error piece, so the call after it ends iteration.
        if (finished_) return std::nullopt;
        if (!reply_) {
            // Building the request is not a server failure: its errors are raised.
            body_ = bind::json_body(chat_body(self_, messages_, config_, true));
            url_ = self_.attr("_host") + nb::str("/api/chat");
            // The body and URL hold all that is needed, so the adapter, messages and config are
            // released before the connection opens.
            self_.reset();
            messages_.reset();
            config_.reset();
        }
        try {
            return next_piece();
        } catch (nb::python_error &e) {
            // Interrupts and other non-Exception errors are raised as they are.
            if (!e.matches(PyExc_Exception)) throw;
            finished_ = true;
            reply_.reset();
            // Gives one last piece "\n[Error: Ollama connection failed — <type name>: <message>]";
            // `finished_` makes the next call end iteration.
            return nb::str("\n[Error: Ollama connection failed \u2014 ") + e.type().attr("__name__") + nb::str(": ") +
                   bind::text_of(e.value()) + nb::str("]");
        }
    }

    int traverse(visitproc visit, void *arg) const {
        // Lets the host's cycle collector see the objects the stream holds; those already reset
        // are null, which Py_VISIT skips.
        for (const nb::object *held : {&self_, &messages_, &config_, &body_, &url_}) Py_VISIT(held->ptr());
        return 0;
    }

private:
    std::optional<nb::object> next_piece() {
        // The connection opens on the first piece asked for, not when the stream is made.
        if (!reply_) reply_ = std::make_unique<bind::HttpReply>(url_, "POST", body_, json_headers(), kStreamTimeout);
        std::string_view line;
        while (reply_->next_line(line)) {
            bool done = false;
            std::optional<nb::object> piece;
            // The reader handles common lines itself; Skip gives nothing, and Host sends the line
            // to host_line for a full parse.
            switch (reader_.ndjson_line(line, done)) {
                case core::ChunkOutcome::Piece:
                    piece = bind::utf8_text(reader_.piece());
                    break;
                case core::ChunkOutcome::Skip:
                    break;
                case core::ChunkOutcome::Host:
                    piece = host_line(line, done);
                    break;
            }
            // The connection is closed at once, yet a piece carried by the final object is still
            // returned, and the next call ends iteration.
            if (done) {
                finished_ = true;
                reply_.reset();
            }
            if (piece) return piece;
            if (done) return std::nullopt;
        }
        // A connection that ends without a "done" object also ends the stream, with no error.
        finished_ = true;
        reply_.reset();
        return std::nullopt;
    }

    nb::object self_, messages_, config_, body_, url_;
    // Null before the first piece and after the stream ends; a unique_ptr lets the stream be moved
    // into bind::iterate.
    std::unique_ptr<bind::HttpReply> reply_;
    // Keeps its state from one line to the next, and piece() reads the text of the last line it
    // took.
    core::ChunkReader reader_;
    bool finished_ = false;
};

nb::object stream(nb::handle self, nb::handle messages, nb::handle config) {
    return bind::iterate(ChatStream(self, messages, config));
}

nb::object unload(nb::handle self) {
    // Only local state changes; the server keeps the model as it was.
    self.attr("_model") = "";
    self.attr("_loaded") = false;
    return nb::none();
}

}  // namespace

VELMORA_MODULE(ollama, m) {
    m.doc("Ollama backend: a running Ollama server's REST API as a backend adapter.");
    bind::import_adapter_contract(m, {"json", "urllib.request", "urllib.error"});
    bind::Class(m, "OllamaBackend", "Ollama REST API backend adapter.", nb::make_tuple(module_attr("BackendAdapter")))
        .method<init>("__init__", nullptr, bind::arg("host") = kDefaultHost)
        .property<name>("name", "The adapter's name, \"ollama\".")
        .property<is_loaded>("is_loaded", "Whether load() has named a model.")
        .method<request>("_request", "One request to the server: parsed reply, open response, or None.",
                         bind::arg("endpoint"), bind::arg("data") = nb::none(), bind::arg("method") = nb::none(),
                         bind::arg("stream") = false)
        .method<detect>("detect", "Whether the server answers, and its version.")
        .method<list_models>("list_models", "The models the server has.")
        .method<pull>("pull", "Download a model through the server; the name on success, else \"\".",
                      bind::arg("model_name"), bind::arg("progress_callback") = nb::none())
        .method<load>("load", "Name the model to use and warm it up with a one-token generation.",
                      bind::arg("model_ref"), bind::arg("n_ctx") = 4096, bind::arg("n_gpu_layers") = -1,
                      bind::arg("n_threads") = 0, bind::arg("kv_type_k") = "f16", bind::arg("kv_type_v") = "f16",
                      bind::kwargs("kwargs"))
        .method<chat>("chat", "One chat reply.", bind::arg("messages"), bind::arg("config") = nb::none())
        .method<stream>("stream", "The chat reply piece by piece; nothing is sent before the first is asked for.",
                        bind::arg("messages"), bind::arg("config") = nb::none())
        .method<unload>("unload", "Forget the model (the server is not told).")
        .method<bind::model_stats>("stats", "Figures about the model in use.");
}
