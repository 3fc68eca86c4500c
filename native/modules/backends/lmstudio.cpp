// velmora.backends.lmstudio: LMStudioBackend, LM Studio through its `lms` tool and its
// OpenAI-compatible server.
#include <cerrno>
#include <string>
#include <vector>

#include "bind/adapter.h"
#include "bind/http.h"
#include "core/process.h"
#include "core/suffix_walk.h"

namespace {

constexpr const char *kDefaultHost = "http://localhost:1234";
constexpr const char *kDownloadPage = "https://lmstudio.ai/download";
// Sizes are divided by this with integer division, so a 5,000,000-byte file is listed as 4 MB
// (4.77 rounded down).
constexpr uint64_t kBytesPerMb = 1048576;

using Outcome = core::ProcessResult::Outcome;

// Looks the name up in this module at each call, such as the contract records and the host modules
// (os) placed there when the module is initialised.
nb::object module_attr(const char *name) { return bind::self_module.attr(name); }

nb::object info(nb::handle version, bool available, nb::handle details) {
    return module_attr("BackendInfo")("name"_a = "lmstudio", "version"_a = version, "available"_a = available,
                                      "details"_a = details);
}

// `lms` with the given arguments; what it printed and how it ended are not examined.
core::ProcessResult run_lms(std::vector<std::string> argv, double timeout_seconds) {
    // "lms" goes first so the vector is the whole command line that run_process starts.
    argv.insert(argv.begin(), "lms");
    // Such a call runs nothing and is reported as a start failure with EINVAL, the same shape as a
    // command that could not be started.
    for (const std::string &arg : argv)  // no argument list can hold it (the host refuses it too)
        if (arg.find('\0') != std::string::npos) return {core::ProcessResult::Outcome::StartFailed, 0, EINVAL, {}, {}};
    // The lock is released while the child runs, for up to the timeout; only std::string values
    // are used from here on.
    nb::gil_scoped_release unlocked;
    return core::run_process(argv, timeout_seconds);
}

// A folder under the home directory, joined with the platform's separator.
nb::object home_folder(std::initializer_list<const char *> parts) {
    nb::object path = module_attr("os").attr("path");
    nb::object folder = path.attr("expanduser")("~");
    // Each part is joined in turn: {".cache", "lm-studio"} gives the expanded home folder, then
    // ".cache", then "lm-studio".
    for (const char *part : parts) folder = path.attr("join")(folder, part);
    return folder;
}

bool exists(nb::handle folder) { return bind::truthy(module_attr("os").attr("path").attr("exists")(folder)); }

// A file-system path as a host str.
nb::object fs_text(const std::string &bytes) {
    // Decoded with the host's file-system encoding, as the host decodes os paths, so a name read
    // from disk becomes the str the host would give for it.
    return bind::checked(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

nb::object init(nb::handle self, nb::str host) {
    self.attr("_host") = host.attr("rstrip")("/");
    // Stays empty until load() names a model; server() passes it on as it stands.
    self.attr("_model") = "";
    return nb::none();
}

nb::object name(nb::handle) { return nb::str("lmstudio"); }

nb::object detect(nb::handle self) {
    // Detection goes from `lms` (5 s), to the server (3 s), to the install folders, and the first
    // that answers decides.
    const core::ProcessResult version = run_lms({"version"}, 5.0);
    // A command that could not be started is raised as OSError with its errno, not reported as
    // "not available".
    if (version.outcome == Outcome::StartFailed) bind::raise_os_error(version.start_errno, "lms");
    // Only a normal exit with status 0 counts; a time-out or any other status falls through to the
    // server probe.
    if (version.outcome == Outcome::Exited && version.status == 0) {
        nb::object text = bind::utf8_text(version.out).attr("strip")();
        return info(text, true, nb::str("LM Studio ") + text);
    }
    nb::object host = self.attr("_host");
    // Any error (refused, time-out, HTTP error status) makes the probe false; the reply body is
    // never read.
    const bool answered = bind::neutral_on_error(
        [&] {
            bind::HttpReply(host + nb::str("/v1/models"), "GET", nb::handle(), {}, 3.0);
            return true;
        },
        false);
    if (answered) return info(nb::str("api"), true, nb::str("LM Studio at ") + host);
    // Either folder existing means LM Studio is installed but neither `lms` nor the server
    // answered, so it is reported as unavailable.
    for (nb::object marker : {home_folder({".cache", "lm-studio"}), home_folder({"AppData", "Roaming", "LM Studio"})})
        if (exists(marker)) return info(nb::str("installed"), false, nb::str("LM Studio installed (not running)"));
    return info(nb::str(""), false, nb::str("LM Studio not found. ") + nb::str(kDownloadPage));
}

nb::object list_models(nb::handle self) {
    nb::list entries;
    // Any failure while listing, including no server within 5 s, falls back to scanning the
    // folders.
    const bool answered = bind::neutral_on_error(
        [&] {
            bind::append_listed_models(entries, bind::self_module, self.attr("_host"), {}, 5.0, "lmstudio");
            return true;
        },
        false);
    if (answered) return std::move(entries);
    // No server: the model files in LM Studio's folders.
    nb::object entry = module_attr("ModelEntry");
    for (nb::object folder : {home_folder({".cache", "lm-studio", "models"}),
                              home_folder({"AppData", "Roaming", "LM Studio", "models"})}) {
        if (!exists(folder)) continue;
        const std::string root = bind::fs_path(folder);
        std::vector<core::FoundFile> found;
        {
            nb::gil_scoped_release unlocked;
            // The walk runs without the lock; `found` holds only native strings and sizes.
            found = core::find_files_with_suffix(root, ".gguf");
        }
        // The name is the text after the last '/'; a path with no '/' gives rfind npos, plus 1 is
        // 0, so the whole path. An unknown size counts as 0 MB.
        for (const core::FoundFile &file : found)
            entries.append(entry("name"_a = fs_text(file.path.substr(file.path.rfind('/') + 1)),
                                 "size_mb"_a = file.size_bytes.value_or(0) / kBytesPerMb, "backend"_a = "lmstudio",
                                 "path"_a = fs_text(file.path)));
    }
    return std::move(entries);
}

nb::object pull(nb::handle, nb::str model_name, nb::handle) {
    // What `lms get` printed or how it ended is ignored, so the name comes back unchanged whatever
    // happened.
    run_lms({"get", bind::fs_path(model_name)}, 300.0);
    return std::move(model_name);
}

nb::object load(nb::handle self, nb::str model_ref, int64_t, bind::Keywords) {
    // The model is recorded before `lms load` runs, so it stays named even if loading fails; n_ctx
    // and the extra keywords are ignored.
    self.attr("_model") = model_ref;
    run_lms({"load", bind::fs_path(model_ref), "--yes"}, 60.0);
    return nb::none();
}

nb::object unload(nb::handle self) {
    run_lms({"unload", "--yes"}, 10.0);
    // The model is forgotten whatever `lms unload` did.
    self.attr("_model") = "";
    return nb::none();
}

bind::ChatServer server(nb::handle self) {
    // Built anew at each call, so it carries the current _host and _model and a JSON content type.
    return {nb::borrow(bind::self_module), self.attr("_host"), self.attr("_model"), {{"Content-Type", "application/json"}}, true};
}

}  // namespace

VELMORA_MODULE(lmstudio, m) {
    m.doc("LM Studio backend: its `lms` tool for models, its OpenAI-compatible server for chat.");
    bind::import_adapter_contract(m, {"json", "subprocess", "urllib.request", "urllib.error", "os", "glob"});
    bind::Class adapter(m, "LMStudioBackend", "LM Studio backend via REST API or lms CLI.",
                        nb::make_tuple(module_attr("BackendAdapter")));
    adapter.method<init>("__init__", nullptr, bind::arg("host") = kDefaultHost)
        .property<name>("name", "The adapter's name, \"lmstudio\".")
        .method<detect>("detect", "LM Studio's version from `lms`, else whether its server or its folders are there.")
        .method<list_models>("list_models",
                             "The server's models, or without a server the GGUF files in LM Studio's folders.")
        .method<pull>("pull", "Download a model with `lms get`; returns the name.", bind::arg("model_name"),
                      bind::arg("progress_callback") = nb::none())
        .method<load>("load", "Name the model and load it with `lms load`.", bind::arg("model_ref"),
                      bind::arg("n_ctx") = 4096, bind::kwargs("kwargs"))
        .method<unload>("unload", "Unload models with `lms unload` and forget the model.");
    // The remaining methods are added by bind::add_openai_methods, which is given server() to
    // reach this adapter's host and model.
    bind::add_openai_methods<server>(adapter);
}
