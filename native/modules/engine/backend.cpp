// velmora.engine.backend: VelmoraBackend, a llama.cpp engine loaded from an InferencePlan.
#include "bind/module.h"
#include "bind/report.h"

namespace {

constexpr const char *kInstallMessage =
    "llama-cpp-python not installed. Install with:\n"
    "  pip install llama-cpp-python\n"
    "For CUDA: pip install llama-cpp-python --extra-index-url https://abetlen.github.io/llama-cpp-python/whl/cu124";

// value[key] with the host's KeyError / IndexError / TypeError.
nb::object item(nb::handle value, nb::handle key) {
    return bind::checked(PyObject_GetItem(value.ptr(), key.ptr()));
}

nb::object item(nb::handle value, Py_ssize_t index) { return item(value, nb::int_(index)); }

// mapping.get(key, fallback()): plain dicts are read without a method call, and the
// fallback is made only when it is needed.
template <typename Fallback>
nb::object get_or(nb::handle mapping, nb::handle key, Fallback fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
        if (found) return nb::borrow(found);
        if (PyErr_Occurred()) bind::raise_pending();
        return fallback();
    }
    return mapping.attr("get")(key, fallback());
}

// Stores the four arguments as attributes. _llm starts as None so that engine_of loads the engine
// on the first complete or chat.
nb::object backend_init(nb::handle self, nb::str model_path, nb::handle plan, nb::handle hw, nb::handle spec) {
    self.attr("model_path") = model_path;
    self.attr("plan") = plan;
    self.attr("hw") = hw;
    self.attr("spec") = spec;
    self.attr("_llm") = nb::none();
    return nb::none();
}

// llama_cpp is imported here on every call rather than at module import, so the module loads
// without it and only load fails, with the install text.
nb::object load(nb::handle self, bool verbose) {
    nb::object llama = bind::optional_import("llama_cpp", "Llama");
    if (!llama.is_valid()) bind::raise(PyExc_ImportError, "%s", kInstallMessage);
    nb::object plan = self.attr("plan");
    nb::object hw = self.attr("hw");
    nb::object gpu_layers = plan.attr("n_gpu_layers");
    if (verbose) {
        // PyObject_RichCompareBool returns -1 when n_gpu_layers cannot be compared with 0. Any
        // positive count prints " (GPU+CPU)", for example 20; 0 or a negative count prints "
        // (CPU-only)".
        const int on_gpu = PyObject_RichCompareBool(gpu_layers.ptr(), nb::int_(0).ptr(), Py_GT);
        if (on_gpu < 0) bind::raise_pending();
        // Host texts: a model named after a file name that is not UTF-8 still loads.
        bind::Report out;
        out << "  Loading ";
        out.text_of(self.attr("spec").attr("name")) << (on_gpu ? " (GPU+CPU)" : " (CPU-only)") << "...\n  Layers: ";
        out.text_of(gpu_layers) << " GPU + ";
        out.text_of(plan.attr("n_cpu_layers")) << " CPU\n  Context: ";
        // The "," spec groups the digits, so a max_context of 8192 prints as "8,192".
        out.formatted(plan.attr("max_context"), ",") << " tokens\n  Threads: ";
        out.text_of(hw.attr("cpu_cores")) << "\n";
        out.write();
    }
    // The plan's max_context goes to n_ctx and the profile's cpu_cores goes to n_threads, the same
    // values the verbose lines just printed.
    nb::object engine = llama("model_path"_a = self.attr("model_path"), "n_ctx"_a = plan.attr("max_context"),
                              "n_gpu_layers"_a = gpu_layers, "n_threads"_a = hw.attr("cpu_cores"),
                              "verbose"_a = nb::bool_(verbose));
    // _llm is set only after the constructor returns, so a failing load leaves the earlier value,
    // which is None on a first load.
    self.attr("_llm") = engine;
    if (verbose) bind::write_stdout("  Model loaded.\n\n");
    return nb::none();
}

// The engine, loading it first (with the loading lines) when none is loaded yet.
nb::object engine_of(nb::handle self) {
    // A loaded engine is reused as is, and every call after the first skips loading.
    nb::object llm = self.attr("_llm");
    if (!llm.is_none()) return llm;
    // load is looked up on the instance, so a replacement or subclass method is used. With no
    // arguments, verbose takes its default of true and the loading lines print.
    self.attr("load")();
    // _llm is read again rather than taken from load, so a load that sets nothing gives None here.
    return self.attr("_llm");
}

nb::object complete(nb::handle self, nb::str prompt, int64_t max_tokens, double temperature) {
    nb::object llm = engine_of(self);
    nb::object response = llm(prompt, "max_tokens"_a = nb::int_(max_tokens), "temperature"_a = nb::float_(temperature));
    // Reads response["choices"][0]["text"]. A missing key or an empty choices list raises the
    // host's KeyError or IndexError.
    nb::object text = item(item(item(response, nb::str("choices")), 0), nb::str("text"));
    // A None text is passed back unchanged; any other value must pass bind::expect_str.
    if (text.is_none()) return text;
    return bind::expect_str(text);
}

nb::object chat(nb::handle self, nb::str prompt, int64_t max_token_count, double temperature_value, bool stream) {
    // The host int and float are made once, so the streamed path and the direct path get the same
    // objects.
    nb::int_ max_tokens(max_token_count);
    nb::float_ temperature(temperature_value);
    nb::object llm = engine_of(self);
    nb::dict message;
    message["role"] = "user";
    message["content"] = prompt;
    nb::list messages;
    messages.append(message);
    // The stream goes through the _chat_stream attribute. engine_of has already loaded the engine,
    // which ChatStream::start relies on because it reads _llm without loading.
    if (stream) return self.attr("_chat_stream")(messages, max_tokens, temperature);
    nb::object response = llm.attr("create_chat_completion")("messages"_a = messages, "max_tokens"_a = max_tokens,
                                                              "temperature"_a = temperature);
    // Reads response["choices"][0]["message"]["content"]. Unlike complete, the content is returned
    // without a type check.
    return item(item(item(item(response, nb::str("choices")), 0), nb::str("message")), nb::str("content"));
}

// Hands out the non-empty "content" of each chunk's delta; the engine is asked for the
// chunks only when the first piece is.
class ChatStream {
public:
    // nb::borrow takes a new reference to each argument, and the references are kept until start
    // drops them.
    ChatStream(nb::handle self, nb::handle messages, nb::handle max_tokens, nb::handle temperature)
        : self_(nb::borrow(self)), messages_(nb::borrow(messages)), max_tokens_(nb::borrow(max_tokens)),
          temperature_(nb::borrow(temperature)) {}

    // Each call returns the next non-empty piece, and std::nullopt ends the iteration. A chunk
    // whose delta has no "content" gives "", which the loop skips.
    std::optional<nb::object> operator()() {
        if (!chunks_.is_valid()) start();
        for (;;) {
            // PyIter_Next returns NULL both at the end and on error. PyErr_Occurred tells the two
            // apart, so an engine error is raised rather than ending the stream quietly.
            nb::object chunk = nb::steal(PyIter_Next(chunks_.ptr()));
            if (!chunk) {
                if (PyErr_Occurred()) bind::raise_pending();
                return std::nullopt;
            }
            nb::object first = item(item(chunk, keys().choices), 0);
            // A chunk with no "delta" becomes an empty dict, so the content lookup below falls
            // back to "".
            nb::object delta = get_or(first, keys().delta, [] { return nb::dict(); });
            nb::object content = get_or(delta, keys().content, [] { return keys().empty; });
            // The truthiness test skips None content as well as "".
            if (bind::truthy(content)) return content;
        }
    }

    // What it holds, for the host's cycle collector (a stream kept on its own instance).
    int traverse(visitproc visit, void *arg) const {
        // Before start, chunks_ holds nothing, and after it the other four hold nothing. Py_VISIT
        // skips null pointers, so every state can be traversed.
        for (const nb::object *held : {&self_, &messages_, &max_tokens_, &temperature_, &chunks_})
            Py_VISIT(held->ptr());
        return 0;
    }

private:
    struct Keys {
        nb::str choices{"choices"}, delta{"delta"}, content{"content"}, empty{""};
    };
    // Made once per process: the per-piece path makes no new strings.
    static const Keys &keys() {
        // The Keys object is never deleted, so no destructor releases host strings at process
        // exit.
        static const Keys *k = new Keys();
        return *k;
    }

    void start() {
        // Expects the engine to be loaded already; _llm is read without calling load.
        nb::object llm = self_.attr("_llm");
        nb::object chunks =
            llm.attr("create_chat_completion")("messages"_a = messages_, "max_tokens"_a = max_tokens_,
                                               "temperature"_a = temperature_, "stream"_a = true);
        // PyObject_GetIter accepts any iterable the engine returns, not only a generator.
        chunks_ = bind::checked(PyObject_GetIter(chunks.ptr()));
        // The instance and the call arguments are no longer needed (the chunk iterator holds
        // what it uses): a stream kept on its own instance then forms no lasting cycle.
        self_.reset();
        messages_.reset();
        max_tokens_.reset();
        temperature_.reset();
    }

    // chunks_ stays empty until the first piece is asked for.
    nb::object self_, messages_, max_tokens_, temperature_, chunks_;
};

nb::object chat_stream(nb::handle self, nb::handle messages, nb::handle max_tokens, nb::handle temperature) {
    // Nothing is sent to the engine here; the request starts on the first next() of the returned
    // iterator.
    return bind::iterate(ChatStream(self, messages, max_tokens, temperature));
}

// Releases the engine with the instance; never raises (the host would only print it).
nb::object release(nb::handle self) {
    // The raw attribute fetch lets an instance without _llm, for example one whose __init__ never
    // ran, finish quietly.
    PyObject *llm = PyObject_GetAttrString(self.ptr(), "_llm");
    if (!llm) {
        PyErr_Clear();
        return nb::none();
    }
    const bool loaded = llm != Py_None;
    Py_DECREF(llm);
    // Deleting the attribute drops only this instance's reference; the engine is freed once
    // nothing else refers to it.
    if (loaded && PyObject_DelAttrString(self.ptr(), "_llm") < 0) PyErr_Clear();
    return nb::none();
}

}  // namespace

VELMORA_MODULE(backend, m) {
    m.doc(
        "Velmora Backend \u2014 wraps llama-cpp-python with auto-optimization.\n\n"
        "Translates an InferencePlan into llama.cpp engine settings (context length, GPU layers,\n"
        "threads) and offers one interface for text completion, chat and streamed chat.");
    // The three planner and hardware types are made attributes of this module.
    m.import_from("velmora.engine.planner", "InferencePlan");
    m.import_from("velmora.engine.planner", "ModelSpec");
    m.import_from("velmora.engine.hardware", "HardwareProfile");
    bind::Class(m, "VelmoraBackend", "A GGUF model run in-process by llama.cpp with the settings of an InferencePlan.",
                nb::make_tuple(nb::borrow(reinterpret_cast<PyObject *>(&PyBaseObject_Type))))
        .method<backend_init>("__init__", "Hold a model path with its plan, hardware profile and model spec.",
                              bind::arg("model_path"), bind::arg("plan"), bind::arg("hw"), bind::arg("spec"))
        .method<load>("load", "Load model with optimized settings from plan.", bind::arg("verbose") = true)
        .method<complete>("complete", "Text completion.", bind::arg("prompt"), bind::arg("max_tokens") = 256,
                          bind::arg("temperature") = 0.7)
        .method<chat>("chat", "Chat completion.", bind::arg("prompt"), bind::arg("max_tokens") = 512,
                      bind::arg("temperature") = 0.7, bind::arg("stream") = false)
        .method<chat_stream>("_chat_stream", "Streaming chat.", bind::arg("messages"), bind::arg("max_tokens"),
                             bind::arg("temperature"))
        .method<release>("__del__", "Release the engine with the instance.");
}
