// velmora.backends.huggingface: HuggingFaceBackend, models in the HuggingFace format run in
// this process through the transformers text-generation pipeline.
#include "bind/module.h"

namespace {

constexpr const char *kName = "huggingface";
constexpr const char *kInstallHint = "pip install transformers torch";

// A record type of the adapter contract, looked up at call time.
nb::object contract(const char *name) { return bind::global(bind::self_module, name); }

// The caller's config, or the defaults when none is given.
nb::object config_or_defaults(nb::handle config) {
    if (bind::truthy(config)) return nb::borrow(config);
    return contract("GenerationConfig")();
}

// The token ids of a rendered chat template: transformers 4 returns the tensor itself,
// transformers 5 a mapping that holds it under "input_ids".
nb::object token_ids(nb::object rendered) {
    nb::object mapping = bind::import_from("collections.abc", "Mapping");
    if (nb::isinstance(rendered, mapping)) return rendered["input_ids"];
    return rendered;
}

nb::object init(nb::handle self) {
    self.attr("_pipeline") = nb::none();
    self.attr("_model_name") = nb::str("");
    return nb::none();
}

nb::object name(nb::handle) { return nb::str(kName); }

nb::object is_loaded(nb::handle self) { return nb::bool_(!self.attr("_pipeline").is_none()); }

nb::object detect(nb::handle) {
    nb::object info = contract("BackendInfo");
    nb::object transformers = bind::optional_import("transformers");
    if (!transformers.is_valid())
        return info("name"_a = kName, "version"_a = "", "available"_a = false, "details"_a = kInstallHint);
    nb::object version = transformers.attr("__version__");
    return info("name"_a = kName, "version"_a = version, "available"_a = true,
                "details"_a = nb::str("transformers ") + bind::text_of(version));
}

nb::object list_models(nb::handle) { return nb::list(); }

// Any ordinary failure (no hub library, unknown repository, no network) gives the name back.
nb::object pull(nb::handle, nb::str model_name, nb::handle /* progress_callback: not used */) {
    return bind::neutral_on_error(
        [&]() -> nb::object {
            nb::object path = bind::import_from("huggingface_hub", "snapshot_download")(model_name);
            if (path.is_none()) return path;
            return bind::expect_str(path);
        },
        nb::object(model_name));
}

nb::object load(nb::handle self, nb::str model_ref, nb::int_ /* n_ctx: not used */) {
    nb::object transformers, torch;
    try {
        transformers = bind::import_module("transformers");
        torch = bind::import_module("torch");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        nb::raise_from(e, PyExc_RuntimeError, "%s", kInstallHint);
    }
    self.attr("_model_name") = model_ref;
    const bool cuda = bind::truthy(torch.attr("cuda").attr("is_available")());
    nb::dict model_kwargs;
    model_kwargs["use_safetensors"] = true;  // never unpickle a checkpoint
    self.attr("_pipeline") =
        transformers.attr("pipeline")("text-generation", "model"_a = model_ref,
                                      "torch_dtype"_a = torch.attr(cuda ? "float16" : "float32"),
                                      "device_map"_a = "auto", "model_kwargs"_a = model_kwargs);
    return nb::none();
}

nb::object chat(nb::handle self, nb::list messages, nb::handle config) {
    nb::object pipeline = self.attr("_pipeline");
    if (pipeline.is_none()) bind::raise(PyExc_RuntimeError, "No model loaded");
    nb::object cfg = config_or_defaults(config);
    nb::object temperature = cfg.attr("temperature");
    nb::object results = pipeline(messages, "max_new_tokens"_a = cfg.attr("max_tokens"), "temperature"_a = temperature,
                                  "top_p"_a = cfg.attr("top_p"), "do_sample"_a = nb::bool_(temperature > nb::int_(0)));
    // The whole conversation comes back; the reply is its last message.
    nb::object conversation = results[nb::int_(0)]["generated_text"];
    nb::object content = conversation[nb::int_(-1)]["content"];
    if (content.is_none()) return content;
    return bind::expect_str(content);
}

// The worker thread's body: runs generate and, when it fails, keeps the error for the
// reading side and ends the stream of text, so that the reader is not left waiting for
// more. (The end is signalled without decoding what is left: decoding may be what failed.)
nb::object run_generation(nb::handle generate, nb::dict kwargs, nb::handle streamer, nb::list failures) {
    try {
        generate(**kwargs);
    } catch (nb::python_error &e) {
        failures.append(e.value());
        streamer.attr("on_finalized_text")("", "stream_end"_a = true);
        if (!e.matches(PyExc_Exception)) throw;
    }
    return nb::none();
}

// A stopping criterion for generate: true once the reading side has set `stop`.
nb::object stop_requested(nb::handle stop, nb::handle /* input_ids */, nb::handle /* scores */) {
    return stop.attr("is_set")();
}

// One streamed reply. Generation runs in one worker thread and hands text over through
// the transformers streamer; this side yields the pieces as they arrive. Nothing starts
// before the first piece is asked for. Closing or dropping the stream early stops the
// generation at its next token and joins the worker.
class ReplyStream {
public:
    ReplyStream(nb::handle self, nb::handle messages, nb::handle config)
        : self_(nb::borrow(self)), messages_(nb::borrow(messages)), config_(nb::borrow(config)) {}
    ReplyStream(ReplyStream &&) = default;
    ~ReplyStream() { stop_worker(); }

    std::optional<nb::object> operator()() {
        if (done_) return std::nullopt;
        try {
            if (!pieces_.is_valid()) start();
            if (std::optional<nb::object> piece = bind::next_item(pieces_)) {
                shown_ = shown_ || bind::truthy(*piece);
                return piece;
            }
            finish();
            return std::nullopt;
        } catch (nb::python_error &e) {
            stop_worker();
            done_ = true;
            // Once text was shown, a failure is the caller's to see: the whole reply
            // behind it would repeat what was already shown.
            if (shown_ || !e.matches(PyExc_Exception)) throw;
            return self_.attr("chat")(messages_, config_);
        }
    }

    int traverse(visitproc visit, void *arg) const {
        for (const nb::object *held : {&self_, &messages_, &config_}) Py_VISIT(held->ptr());
        return 0;
    }

private:
    void start() {
        nb::object streamer_type = bind::import_from("transformers", "TextIteratorStreamer");
        nb::object threading = bind::import_module("threading");
        nb::object pipeline = self_.attr("_pipeline");
        nb::object tokenizer = pipeline.attr("tokenizer");
        // The prompt is skipped: the pieces are the reply only, as chat() returns it.
        nb::object streamer = streamer_type(tokenizer, "skip_prompt"_a = true, "skip_special_tokens"_a = true);
        nb::object cfg = config_or_defaults(config_);
        nb::object rendered = tokenizer.attr("apply_chat_template")(messages_, "return_tensors"_a = "pt",
                                                                   "add_generation_prompt"_a = true);
        nb::object inputs = token_ids(rendered).attr("to")(pipeline.attr("device"));

        stop_ = threading.attr("Event")();
        nb::object criterion =
            bind::import_from("functools", "partial")(bind::global(bind::self_module, "_stop_requested"), stop_);
        nb::list criteria;
        criteria.append(criterion);
        nb::dict kwargs;
        kwargs["input_ids"] = inputs;
        kwargs["max_new_tokens"] = cfg.attr("max_tokens");
        kwargs["streamer"] = streamer;
        kwargs["temperature"] = cfg.attr("temperature");
        kwargs["stopping_criteria"] = bind::import_from("transformers", "StoppingCriteriaList")(criteria);
        failures_ = nb::list();
        nb::object worker = threading.attr("Thread")(
            "target"_a = bind::global(bind::self_module, "_run_generation"),
            "args"_a = nb::make_tuple(pipeline.attr("model").attr("generate"), kwargs, streamer, failures_));
        worker.attr("start")();
        worker_ = std::move(worker);
        pieces_ = nb::iter(streamer);
    }

    // The streamer has ended: the worker is done; its failure, if any, is raised here.
    void finish() {
        worker_.attr("join")();
        worker_.reset();
        nb::list failures = std::move(failures_);
        release();
        done_ = true;
        if (failures.size() > 0) bind::raise_error(failures[0]);
    }

    // Asks the worker to stop at its next token and waits for it. Runs from the destructor
    // too, possibly while an error is propagating: that error is kept, and a failure
    // here is dropped (the worker has been told to stop either way).
    void stop_worker() noexcept {
        if (!worker_.is_valid()) return;
        nb::error_scope keep_pending_error;
        try {
            stop_.attr("set")();
            worker_.attr("join")();
        } catch (...) {
        }
        worker_.reset();
        release();
    }

    // Drops what the finished reply held (the streamer keeps the tokenizer, the
    // failures their tracebacks), so it keeps nothing of the model alive.
    void release() {
        pieces_.reset();
        stop_.reset();
        failures_.reset();
    }

    nb::object self_, messages_, config_;
    nb::object pieces_, stop_, worker_;
    nb::list failures_;
    bool shown_ = false;  // a non-empty piece was handed out
    bool done_ = false;
};

nb::object stream(nb::handle self, nb::list messages, nb::handle config) {
    return bind::iterate(ReplyStream(self, messages, config));
}

nb::object unload(nb::handle self) {
    if (self.attr("_pipeline").is_none()) return nb::none();
    self.attr("_pipeline") = nb::none();
    // Hand cached GPU memory back; without torch or CUDA there is none.
    bind::neutral_on_error([] { bind::import_module("torch").attr("cuda").attr("empty_cache")(); }, 0);
    return nb::none();
}

nb::object stats(nb::handle self) { return contract("BackendStats")("model_name"_a = self.attr("_model_name")); }

}  // namespace

VELMORA_MODULE(huggingface, m) {
    m.doc(
        "HuggingFace transformers backend: models in the HuggingFace format (not GGUF) run in\n"
        "this process through the transformers text-generation pipeline. Weights load only from\n"
        "safetensors files. transformers, torch and huggingface_hub are imported by the operations\n"
        "that need them, so this module loads without them.");
    for (const char *name : {"Any", "Callable", "Dict", "Generator", "List", "Optional"}) m.import_from("typing", name);
    nb::object adapter = bind::import_from("velmora.backends.base", "BackendAdapter");
    m.add("BackendAdapter", adapter);
    for (const char *name : {"BackendInfo", "ModelEntry", "GenerationConfig", "BackendStats"})
        m.import_from("velmora.backends.base", name);
    m.def<run_generation>("_run_generation", "Run generate in the worker thread; a failure ends the streamer.",
                          bind::arg("generate"), bind::arg("kwargs"), bind::arg("streamer"), bind::arg("failures"));
    m.def<stop_requested>("_stop_requested", "Stopping criterion: true once the stream was closed.",
                          bind::arg("stop"), bind::arg("input_ids"), bind::arg("scores"));
    bind::Class(m, "HuggingFaceBackend", "HuggingFace transformers pipeline backend.", nb::make_tuple(adapter))
        .method<init>("__init__", "An adapter with no model loaded.")
        .property<name>("name", "The adapter's name, \"huggingface\".")
        .property<is_loaded>("is_loaded", "Whether a pipeline is loaded.")
        .method<detect>("detect", "The installed transformers version, or how to install it.")
        .method<list_models>("list_models", "Always empty: models are named by repository or folder, not listed.")
        .method<pull>("pull", "Download a repository into the hub cache; its local folder, or the name unchanged on failure.",
                      bind::arg("model_name"), bind::arg("progress_callback") = nb::none())
        .method<load>("load", "Build the text-generation pipeline for a repository or local folder (n_ctx is not used).",
                      bind::arg("model_ref"), bind::arg("n_ctx") = 4096)
        .method<chat>("chat", "The assistant's reply to the conversation.", bind::arg("messages"),
                      bind::arg("config") = nb::none())
        .method<stream>("stream",
                        "The reply in pieces as they are generated (in a worker thread); stops it when closed early.",
                        bind::arg("messages"), bind::arg("config") = nb::none())
        .method<unload>("unload", "Drop the pipeline so the model can be freed, and hand cached GPU memory back.")
        .method<stats>("stats", "The last model reference given to load().");
}
