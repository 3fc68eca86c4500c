// velmora.engine.scanner: GGUF models already on disk, and the catalog of recommended models.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bind/module.h"
#include "core/dir_listing.h"
#include "core/file_status.h"
#include "core/model_folders.h"
#include "core/path_text.h"
#include "core/suffix_walk.h"

namespace {

// Sizes are floor-divided by this, so 157,286,399 bytes count as 149 MB.
constexpr uint64_t kBytesPerMb = 1048576;
// Compared with <=, so a blob of exactly 100 MB is skipped and one of 101 MB is kept.
constexpr uint64_t kMinBlobMb = 100;  // Ollama blobs up to this size are layers, not weights

// A host path (str, bytes or path-like) as file-system bytes.
std::string path_bytes(nb::handle path) {
    PyObject *converted = nullptr;
    // Accepts str, bytes or a path-like object and encodes text with the file-system encoding. The
    // new bytes object is owned by the steal below.
    if (!PyUnicode_FSConverter(path.ptr(), &converted)) bind::raise_pending();
    nb::object bytes = nb::steal(converted);
    // The length is taken from the bytes object, so the whole encoded path is kept even past an
    // embedded NUL.
    return std::string(PyBytes_AsString(bytes.ptr()), static_cast<size_t>(PyBytes_Size(bytes.ptr())));
}

// The reverse of path_bytes: bytes that could not be decoded strictly are kept through the host's
// file-system error handler.
nb::str path_text(const std::string &bytes) {
    return nb::borrow<nb::str>(
        bind::checked(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()))));
}

// os is read from the module attribute that is added at import.
nb::object os_path() { return bind::self_module.attr("os").attr("path"); }

// Expands "~" through the host, then returns the file-system bytes.
std::string expand(const std::string &path) { return path_bytes(os_path().attr("expanduser")(path)); }

std::vector<std::string> expanded(const std::vector<std::string> &folders) {
    std::vector<std::string> out;
    for (const std::string &folder : folders) out.push_back(expand(folder));
    return out;
}

std::vector<std::string> search_folders() {
    nb::object os_name = bind::self_module.attr("platform").attr("system")();
    // Only an exact "Windows" from platform.system() selects the Windows folder set.
    return expanded(core::model_search_folders(os_name.equal(nb::str("Windows"))));
}

// Builds the result list; every path is reported once, by the first pass that meets it.
class Results {
public:
    // ModelEntry is looked up once per scan and used for every entry.
    Results() : entry_type_(bind::self_module.attr("ModelEntry")) {}

    bool seen(const std::string &path) const { return seen_.count(path) != 0; }

    // Records the raw bytes path before appending, so later passes skip it.
    void add(const std::string &path, nb::handle name, uint64_t size_mb, const char *backend) {
        seen_.insert(path);
        list_.append(entry_type_("name"_a = name, "size_mb"_a = size_mb, "backend"_a = backend,
                                 "path"_a = path_text(path)));
    }

    // Every "**/*.gguf" below each existing folder. A size that cannot be read is 0.
    void add_gguf_files(const std::vector<std::string> &folders, const char *backend) {
        // Missing folders are skipped without error.
        for (const std::string &folder : folders) {
            if (!core::path_exists(folder)) continue;
            std::vector<core::FoundFile> found;
            {
                nb::gil_scoped_release unlocked;
                // The GIL is released for the walk, which uses only core types.
                found = core::find_files_with_suffix(folder, ".gguf");
            }
            for (const core::FoundFile &file : found) {
                // Each path is added once, even if found under two folders or by an earlier pass.
                if (seen(file.path)) continue;
                // The name is the file's base name. A size that cannot be read counts as 0 MB.
                add(file.path, path_text(std::string(core::base_name(file.path))), file.size_bytes.value_or(0) / kBytesPerMb, backend);
            }
        }
    }

    // Regular files of more than 100 MB directly in Ollama's blob folder.
    void add_ollama_blobs(const std::string &blob_dir) {
        // Unlike the gguf pass, a listing error raises OSError naming the folder.
        const core::Listing listing = core::list_directory(blob_dir);
        if (listing.error != 0) bind::raise_os_error(listing.error, blob_dir);
        for (const core::DirEntry &entry : listing.entries) {
            const std::string path = core::join_path(blob_dir, entry.name);
            if (seen(path)) continue;
            const auto status = core::file_status(path);
            // Entries that cannot be statted, and anything not a regular file, are skipped.
            if (!status || !status->regular) continue;
            const uint64_t size_mb = status->size_bytes / kBytesPerMb;
            if (size_mb <= kMinBlobMb) continue;
            // The first 12 characters of the decoded name, or the whole name if it is shorter.
            nb::object prefix = path_text(entry.name)[nb::slice(0, 12)];
            add(path, nb::str("ollama-blob-") + prefix, size_mb, "ollama");
        }
    }

    // Returns the same list object, not a copy.
    nb::list list() const { return list_; }

private:
    nb::object entry_type_;
    nb::list list_;
    // Holds encoded byte paths, so paths are compared as bytes.
    std::unordered_set<std::string> seen_;
};

// The pass order sets the backend tag: the search folders first, then the blob store, then
// lmstudio_model_folders, so a file reachable from two passes keeps the first pass's tag.
nb::object scan_all_local_models() {
    Results results;
    results.add_gguf_files(search_folders(), "native");
    // Called through the module global, so a replaced _find_ollama_dir is used.
    nb::object ollama_dir = bind::global(bind::self_module, "_find_ollama_dir")();
    if (bind::truthy(ollama_dir)) {
        const std::string blob_dir = core::join_path(path_bytes(ollama_dir), "blobs");
        const auto status = core::file_status(blob_dir);
        // Blobs are scanned only when "blobs" exists and is a directory.
        if (status && status->directory) results.add_ollama_blobs(blob_dir);
    }
    results.add_gguf_files(expanded(core::lmstudio_model_folders()), "lmstudio");
    return results.list();
}

nb::object find_ollama_dir() {
    // The home candidate is checked before kSystemOllamaModels, and the first existing path is
    // returned as text.
    const std::string home = path_bytes(os_path().attr("expanduser")("~"));
    for (const std::string &candidate :
         {core::join_path(core::join_path(home, ".ollama"), "models"), std::string(core::kSystemOllamaModels)})
        if (core::path_exists(candidate)) return path_text(candidate);
    return nb::none();
}

// recommended_quant maps a memory label to a quantisation name. A repeated label keeps the last
// pair.
nb::dict catalog_row(const char *name, const char *repo, const char *params, const char *type,
                     std::initializer_list<const char *> tags,
                     std::initializer_list<std::pair<const char *, const char *>> quants) {
    nb::list tag_list;
    for (const char *tag : tags) tag_list.append(tag);
    nb::dict quant_map;
    for (const auto &[memory, quant] : quants) quant_map[memory] = quant;
    nb::dict row;
    row["name"] = name;
    row["repo"] = repo;
    row["params"] = params;
    row["type"] = type;
    row["tags"] = tag_list;
    row["recommended_quant"] = quant_map;
    return row;
}

// Built once at import, so every importer shares the same mutable lists and dicts.
nb::list model_catalog() {
    nb::list rows;
    rows.append(catalog_row("Qwen3.5-35B-A3B", "unsloth/Qwen3.5-35B-A3B-GGUF", "35B", "MoE", {"chat", "reasoning"},
                            {{"8gb", "Q4_K_M"}, {"16gb", "Q4_K_M"}, {"32gb", "Q4_K_XL"}}));
    rows.append(catalog_row("Qwen3.5-122B-A10B", "unsloth/Qwen3.5-122B-A10B-GGUF", "122B", "MoE",
                            {"chat", "reasoning", "large"}, {{"32gb", "IQ2_XXS"}, {"64gb", "Q4_K_M"}}));
    rows.append(catalog_row("Llama-3.3-70B", "bartowski/Llama-3.3-70B-Instruct-GGUF", "70B", "Dense",
                            {"chat", "code", "reasoning"}, {{"32gb", "IQ2_M"}, {"64gb", "Q4_K_M"}}));
    rows.append(catalog_row("Llama-3.2-3B", "bartowski/Llama-3.2-3B-Instruct-GGUF", "3B", "Dense", {"chat", "fast"},
                            {{"8gb", "Q8_0"}, {"16gb", "Q8_0"}}));
    rows.append(catalog_row("Gemma-3-27B", "unsloth/gemma-3-27b-it-GGUF", "27B", "Dense", {"chat", "multilingual"},
                            {{"16gb", "Q4_K_M"}, {"32gb", "Q8_0"}}));
    rows.append(catalog_row("Qwen2.5-3B", "Qwen/Qwen2.5-3B-Instruct-GGUF", "3B", "Dense", {"chat", "fast"},
                            {{"8gb", "Q8_0"}}));
    rows.append(catalog_row("Qwen3-4B", "unsloth/Qwen3-4B-GGUF", "4B", "Dense", {"chat", "fast"}, {{"8gb", "Q4_K_M"}}));
    rows.append(catalog_row("DeepSeek-R1-14B", "unsloth/DeepSeek-R1-Distill-Qwen-14B-GGUF", "14B", "Dense",
                            {"reasoning", "math"}, {{"16gb", "Q4_K_M"}}));
    rows.append(catalog_row("Phi-4-14B", "unsloth/phi-4-GGUF", "14B", "Dense", {"chat", "code"}, {{"16gb", "Q4_K_M"}}));
    rows.append(catalog_row("Mistral-7B", "TheBloke/Mistral-7B-Instruct-v0.2-GGUF", "7B", "Dense", {"chat", "code"},
                            {{"8gb", "Q4_K_M"}, {"16gb", "Q8_0"}}));
    return rows;
}

}  // namespace

VELMORA_MODULE(scanner, m) {
    m.doc("Local Model Scanner — discovers models from all installed backends.");
    m.add("os", bind::import_module("os"));
    m.add("glob", bind::import_module("glob"));
    m.add("platform", bind::import_module("platform"));
    m.import_from("typing", "List");
    m.import_from("velmora.backends.base", "ModelEntry");
    // Stored as a module constant, built at import.
    m.add("MODEL_CATALOG", model_catalog());
    m.def<scan_all_local_models>(
        "scan_all_local_models",
        "Find GGUF models in the known model folders, LM Studio's folders and Ollama's blob store.");
    m.def<find_ollama_dir>("_find_ollama_dir", "Path of Ollama's model store, or None when there is none.");
}
