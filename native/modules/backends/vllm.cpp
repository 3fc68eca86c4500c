// velmora.backends.vllm: VLLMBackend, a vLLM server found running or started as a child process.
#include <algorithm>

#include "bind/adapter.h"
#include "bind/http.h"
#include "core/process.h"

namespace {

constexpr const char *kDefaultHost = "http://localhost:8000";
constexpr double kStartWait = 10.0;   // the longest load() waits for a started server
constexpr double kPollPause = 0.25;   // between asking the started server for its models
constexpr double kStopWait = 10.0;    // for a child asked to terminate, before it is killed

using Outcome = core::ProcessResult::Outcome;

nb::object module_attr(const char *name) { return bind::self_module.attr(name); }

nb::object info(nb::handle version, bool available, nb::handle details, nb::handle models_count = nb::handle()) {
    nb::object record = module_attr("BackendInfo");
    if (models_count.is_valid())
        return record("name"_a = "vllm", "version"_a = version, "available"_a = available, "details"_a = details,
                      "models_count"_a = models_count);
    return record("name"_a = "vllm", "version"_a = version, "available"_a = available, "details"_a = details);
}

// The installed version: `vllm --version`, else the package's __version__; null when neither.
nb::object installed_version() {
    core::ProcessResult run;
    {
        nb::gil_scoped_release unlocked;
        run = core::run_process({"vllm", "--version"}, 5.0);
    }
    if (run.outcome == Outcome::StartFailed) bind::raise_os_error(run.start_errno, "vllm");
    if (run.outcome == Outcome::Exited) {
        nb::object text = bind::utf8_text(run.out).attr("strip")();
        return bind::truthy(text) ? text : nb::object(nb::str("installed"));
    }
    nb::object package = bind::optional_import("vllm");
    if (!package.is_valid()) return nb::object();
    return nb::getattr(package, "__version__", nb::str("installed"));
}

nb::object init(nb::handle self, nb::str host) {
    self.attr("_host") = host.attr("rstrip")("/");
    self.attr("_model") = "";
    self.attr("_process") = nb::none();
    return nb::none();
}

nb::object name(nb::handle) { return nb::str("vllm"); }

nb::object detect(nb::handle self) {
    nb::object version = installed_version();
    if (!version.is_valid()) return info(nb::str(""), false, nb::str("pip install vllm"));
    nb::object host = self.attr("_host");
    return bind::neutral_on_error(
        [&] {
            nb::object models = bind::listed_models(host, {}, 3.0);
            return info(version, true, nb::str("vLLM server at ") + host, nb::int_(nb::len(models)));
        },
        [&](const nb::python_error &) { return info(version, true, nb::str("vLLM installed (server not running)")); });
}

// The served models, or an empty list when the server cannot say within `timeout_seconds`.
nb::list served_models(nb::handle self, double timeout_seconds) {
    return bind::neutral_on_error(
        [&] {
            nb::list entries;
            bind::append_listed_models(entries, bind::self_module, self.attr("_host"), {}, timeout_seconds, "vllm");
            return entries;
        },
        [](const nb::python_error &) { return nb::list(); });
}

nb::object list_models(nb::handle self) { return served_models(self, 5.0); }

nb::object pull(nb::handle, nb::str model_name, nb::handle) { return std::move(model_name); }

bool serves(nb::handle models, nb::handle model_ref) {
    for (nb::handle entry : models)
        if (bind::truthy(entry.attr("name").attr("__contains__")(model_ref))) return true;
    return false;
}

// Asks the child server to stop and reaps it, killing it when it does not stop in time.
void stop_child(nb::handle self) {
    nb::object process = self.attr("_process");
    if (process.is_none()) return;
    self.attr("_process") = nb::none();
    process.attr("terminate")();
    try {
        process.attr("wait")("timeout"_a = kStopWait);
    } catch (nb::python_error &e) {
        if (!e.matches(bind::import_module("subprocess").attr("TimeoutExpired"))) throw;
        process.attr("kill")();
        process.attr("wait")();
    }
}

nb::object load(nb::handle self, nb::str model_ref, int64_t n_ctx, bind::Keywords) {
    self.attr("_model") = model_ref;
    if (serves(self.attr("list_models")(), model_ref)) return nb::none();
    // One child server at a time: the one started for an earlier model goes first.
    stop_child(self);
    nb::list command;
    for (nb::object arg : {nb::object(nb::str("vllm")), nb::object(nb::str("serve")), nb::object(model_ref),
                           nb::object(nb::str("--max-model-len")), nb::object(nb::str(std::to_string(n_ctx).c_str())),
                           nb::object(nb::str("--port")), nb::object(self.attr("_host").attr("rpartition")(":")[2])})
        command.append(arg);
    nb::object subprocess = bind::import_module("subprocess");
    // The server's output is not read: it goes nowhere, so it can never fill a pipe and stall.
    try {
        self.attr("_process") = subprocess.attr("Popen")(command, "stdout"_a = subprocess.attr("DEVNULL"),
                                                         "stderr"_a = subprocess.attr("DEVNULL"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        bind::raise(PyExc_RuntimeError, "vLLM CLI not found. pip install vllm");
    }
    // Back as soon as the server lists the model (or its process ended), at most after ten seconds.
    nb::object time = bind::import_module("time");
    nb::object process = self.attr("_process");
    const double deadline = nb::cast<double>(time.attr("monotonic")()) + kStartWait;
    while (true) {
        const double left = deadline - nb::cast<double>(time.attr("monotonic")());
        if (left <= 0) break;
        time.attr("sleep")(std::min(kPollPause, left));
        if (!process.attr("poll")().is_none()) break;
        const double remaining = deadline - nb::cast<double>(time.attr("monotonic")());
        if (remaining > 0 && serves(served_models(self, remaining), model_ref)) break;
    }
    return nb::none();
}

nb::object unload(nb::handle self) {
    stop_child(self);
    self.attr("_model") = "";
    return nb::none();
}

bind::ChatServer server(nb::handle self) {
    return {nb::borrow(bind::self_module), self.attr("_host"), self.attr("_model"), {{"Content-Type", "application/json"}}, false};
}

}  // namespace

VELMORA_MODULE(vllm, m) {
    m.doc("vLLM backend: a vLLM server's OpenAI-compatible API, the server started as a child process when needed.");
    bind::import_adapter_contract(m, {"json", "subprocess", "urllib.request", "urllib.error"});
    bind::Class adapter(m, "VLLMBackend", "vLLM inference backend via OpenAI-compatible API.",
                        nb::make_tuple(module_attr("BackendAdapter")));
    adapter.method<init>("__init__", nullptr, bind::arg("host") = kDefaultHost)
        .property<name>("name", "The adapter's name, \"vllm\".")
        .method<detect>("detect", "vLLM's version from the tool or the package, and whether a server answers.")
        .method<list_models>("list_models", "The models the server serves.")
        .method<pull>("pull", "Nothing to download: returns the name.", bind::arg("model_name"),
                      bind::arg("progress_callback") = nb::none())
        .method<load>("load", "Name the model; start `vllm serve` for it when the server does not list it.",
                      bind::arg("model_ref"), bind::arg("n_ctx") = 4096, bind::kwargs("kwargs"))
        .method<unload>("unload", "Stop the server this adapter started (and reap it); forget the model.");
    bind::add_openai_methods<server>(adapter);
}
