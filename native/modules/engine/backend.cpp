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

nb::object init_impl(Call &call) {
    nb::handle self = call.self();
    nb::str model_path = call.text(1);
    self.attr("model_path") = model_path;
    self.attr("plan") = call[2];
    self.attr("hw") = call[3];
    self.attr("spec") = call[4];
    self.attr("_llm") = nb::none();
    return nb::none();
}

nb::object load_impl(Call &call) {
    nb::handle self = call.self();
    const bool verbose = call.truth(1, true);
    nb::object llama;
    try {
        llama = bind::import_from("llama_cpp", "Llama");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        bind::raise(PyExc_ImportError, "%s", kInstallMessage);
    }
    nb::object plan = self.attr("plan");
    nb::object hw = self.attr("hw");
    nb::object gpu_layers = plan.attr("n_gpu_layers");
    if (verbose) {
        const int on_gpu = PyObject_RichCompareBool(gpu_layers.ptr(), nb::int_(0).ptr(), Py_GT);
        if (on_gpu < 0) bind::raise_pending();
        // Host texts: a model named after a file name that is not UTF-8 still loads.
        bind::Report out;
        out << "  Loading ";
        out.text_of(self.attr("spec").attr("name")) << (on_gpu ? " (GPU+CPU)" : " (CPU-only)") << "...\n  Layers: ";
        out.text_of(gpu_layers) << " GPU + ";
        out.text_of(plan.attr("n_cpu_layers")) << " CPU\n  Context: ";
        out.formatted(plan.attr("max_context"), ",") << " tokens\n  Threads: ";
        out.text_of(hw.attr("cpu_cores")) << "\n";
        out.write();
    }
    nb::object engine = llama("model_path"_a = self.attr("model_path"), "n_ctx"_a = plan.attr("max_context"),
                              "n_gpu_layers"_a = gpu_layers, "n_threads"_a = hw.attr("cpu_cores"),
                              "verbose"_a = nb::bool_(verbose));
    self.attr("_llm") = engine;
    if (verbose) bind::write_stdout("  Model loaded.\n\n");
    return nb::none();
}

// The engine, loading it first (with the loading lines) when none is loaded yet.
nb::object engine_of(nb::handle self) {
    nb::object llm = self.attr("_llm");
    if (!llm.is_none()) return llm;
    self.attr("load")();
    return self.attr("_llm");
}

nb::object complete_impl(Call &call) {
    nb::str prompt = call.text(1);
    nb::int_ max_tokens(call.integer(2, 256));
    nb::float_ temperature(call.real(3, 0.7));
    nb::object llm = engine_of(call.self());
    nb::object response = llm(prompt, "max_tokens"_a = max_tokens, "temperature"_a = temperature);
    nb::object text = item(item(item(response, nb::str("choices")), 0), nb::str("text"));
    if (text.is_none()) return text;
    return bind::expect_str(text);
}

nb::object chat_impl(Call &call) {
    nb::handle self = call.self();
    nb::str prompt = call.text(1);
    nb::int_ max_tokens(call.integer(2, 512));
    nb::float_ temperature(call.real(3, 0.7));
    const bool stream = call.truth(4, false);
    nb::object llm = engine_of(self);
    nb::dict message;
    message["role"] = "user";
    message["content"] = prompt;
    nb::list messages;
    messages.append(message);
    if (stream) return self.attr("_chat_stream")(messages, max_tokens, temperature);
    nb::object response = llm.attr("create_chat_completion")("messages"_a = messages, "max_tokens"_a = max_tokens,
                                                              "temperature"_a = temperature);
    return item(item(item(item(response, nb::str("choices")), 0), nb::str("message")), nb::str("content"));
}

// Hands out the non-empty "content" of each chunk's delta; the engine is asked for the
// chunks only when the first piece is.
class ChatStream {
public:
    ChatStream(nb::handle self, nb::handle messages, nb::handle max_tokens, nb::handle temperature)
        : self_(nb::borrow(self)), messages_(nb::borrow(messages)), max_tokens_(nb::borrow(max_tokens)),
          temperature_(nb::borrow(temperature)) {}

    std::optional<nb::object> operator()() {
        if (!chunks_.is_valid()) start();
        for (;;) {
            nb::object chunk = nb::steal(PyIter_Next(chunks_.ptr()));
            if (!chunk) {
                if (PyErr_Occurred()) bind::raise_pending();
                return std::nullopt;
            }
            nb::object first = item(item(chunk, keys().choices), 0);
            nb::object delta = get_or(first, keys().delta, [] { return nb::dict(); });
            nb::object content = get_or(delta, keys().content, [] { return keys().empty; });
            if (bind::truthy(content)) return content;
        }
    }

    // What it holds, for the host's cycle collector (a stream kept on its own instance).
    int traverse(visitproc visit, void *arg) const {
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
        static const Keys *k = new Keys();
        return *k;
    }

    void start() {
        nb::object llm = self_.attr("_llm");
        nb::object chunks =
            llm.attr("create_chat_completion")("messages"_a = messages_, "max_tokens"_a = max_tokens_,
                                               "temperature"_a = temperature_, "stream"_a = true);
        chunks_ = bind::checked(PyObject_GetIter(chunks.ptr()));
        // The instance and the call arguments are no longer needed (the chunk iterator holds
        // what it uses): a stream kept on its own instance then forms no lasting cycle.
        self_.reset();
        messages_.reset();
        max_tokens_.reset();
        temperature_.reset();
    }

    nb::object self_, messages_, max_tokens_, temperature_, chunks_;
};

nb::object chat_stream_impl(Call &call) {
    return bind::iterate(ChatStream(call.self(), call[1], call[2], call[3]));
}

// Releases the engine with the instance; never raises (the host would only print it).
nb::object del_impl(Call &call) {
    nb::handle self = call.self();
    PyObject *llm = PyObject_GetAttrString(self.ptr(), "_llm");
    if (!llm) {
        PyErr_Clear();
        return nb::none();
    }
    const bool loaded = llm != Py_None;
    Py_DECREF(llm);
    if (loaded && PyObject_DelAttrString(self.ptr(), "_llm") < 0) PyErr_Clear();
    return nb::none();
}

constexpr bind::Spec kInit{"__init__", "Hold a model path with its plan, hardware profile and model spec.",
                           {"self", "model_path", "plan", "hw", "spec"}, 5, true, init_impl};
constexpr bind::Spec kLoad{"load", "Load model with optimized settings from plan.", {"self", "verbose"}, 1, true,
                           load_impl};
constexpr bind::Spec kComplete{"complete", "Text completion.", {"self", "prompt", "max_tokens", "temperature"}, 2,
                               true, complete_impl};
constexpr bind::Spec kChat{"chat", "Chat completion.", {"self", "prompt", "max_tokens", "temperature", "stream"}, 2,
                           true, chat_impl};
constexpr bind::Spec kChatStream{"_chat_stream", "Streaming chat.", {"self", "messages", "max_tokens", "temperature"},
                                 4, true, chat_stream_impl};
constexpr bind::Spec kDel{"__del__", "Release the engine with the instance.", {"self"}, 1, true, del_impl};

}  // namespace

NB_MODULE(backend, m) {
    m.doc() =
        "Velmora Backend \u2014 wraps llama-cpp-python with auto-optimization.\n\n"
        "Translates an InferencePlan into llama.cpp engine settings (context length, GPU layers,\n"
        "threads) and offers one interface for text completion, chat and streamed chat.";
    m.attr("InferencePlan") = bind::import_from("velmora.engine.planner", "InferencePlan");
    m.attr("ModelSpec") = bind::import_from("velmora.engine.planner", "ModelSpec");
    m.attr("HardwareProfile") = bind::import_from("velmora.engine.hardware", "HardwareProfile");

    const char *name = "velmora.engine.backend";
    nb::dict ns;
    ns["__init__"] = bind::method<kInit>(name);
    ns["load"] = bind::method<kLoad>(name);
    ns["complete"] = bind::method<kComplete>(name);
    ns["chat"] = bind::method<kChat>(name);
    ns["_chat_stream"] = bind::method<kChatStream>(name);
    ns["__del__"] = bind::method<kDel>(name);
    bind::make_class(m, "VelmoraBackend",
                     "A GGUF model run in-process by llama.cpp with the settings of an InferencePlan.",
                     nb::make_tuple(nb::borrow(reinterpret_cast<PyObject *>(&PyBaseObject_Type))), ns);
}
