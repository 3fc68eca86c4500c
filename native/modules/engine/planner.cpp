// velmora.engine.planner: the ModelSpec and InferencePlan records, and the plan that fits a model on hardware.
#include <iterator>

#include "bind/module.h"
#include "bind/report.h"
#include "core/planner.h"

namespace {

// An attribute name made once: building and hashing a fresh string for every lookup
// costs more than the planning itself.
class Name {
public:
    // Holds only the pointer and never copies the text, so the text must live as long as the Name
    // does, as the string literals below do.
    explicit constexpr Name(const char *text) : text_(text) {}
    const char *text() const { return text_; }
    // Interns on the first call and returns the same object on later calls. If interning fails,
    // interned_ stays null, the pending error is raised, and the next call tries again.
    nb::handle get() {
        if (!interned_) interned_ = PyUnicode_InternFromString(text_);  // kept for the life of the process
        if (!interned_) bind::raise_pending();
        return interned_;
    }

private:
    const char *text_;
    // Null until the first get(). After that it owns one reference, which nothing here releases.
    PyObject *interned_ = nullptr;
};

// Shared by every call. get() fills each one lazily, so loading the module does no interning.
Name kName{"name"}, kFileSizeMb{"file_size_mb"}, kNLayers{"n_layers"}, kNKvHeads{"n_kv_heads"},
    kHeadDim{"head_dim"}, kTotalVramMb{"total_vram_mb"}, kRamMb{"ram_mb"}, kHasCuda{"has_cuda"},
    kInferencePlan{"InferencePlan"};

// Reads the attribute through its interned name and converts it to a 64-bit integer. The plain
// text is passed so that a failed conversion can name the field.
int64_t int_field(nb::handle record, Name &name) {
    return bind::number_to_int64(record.attr(name.get()), name.text());
}

// Same as int_field, but converts the attribute to a double.
double real_field(nb::handle record, Name &name) {
    return bind::number_to_double(record.attr(name.get()), name.text());
}

// The mixture-of-experts hint, asked of the host's feature module on every call.
nb::object crest_hint(nb::handle name) {
    nb::object is_moe_model = bind::import_from("velmora.engine.features", "is_moe_model");
    nb::object recommend_crest_variant = bind::import_from("velmora.engine.features", "recommend_crest_variant");
    // Returns None unless is_moe_model is truthy for the name and recommend_crest_variant also
    // returns something truthy. Only then is the message built.
    if (!bind::truthy(is_moe_model(name))) return nb::none();
    nb::object repo = recommend_crest_variant(name);
    if (!bind::truthy(repo)) return nb::none();
    // Concatenates the fixed prefix with the text form of repo. A failed concatenation raises
    // through checked.
    return bind::checked(PyUnicode_Concat(nb::str("MoE model detected. CREST variant available: velmora pull ").ptr(),
                                          bind::text_of(repo).ptr()));
}

// Copies the host records into a core::PlanRequest, runs the core planner, and builds an
// InferencePlan record from the result. The hint is fetched first, so an error in the feature
// module raises before any model or hardware figure is read.
nb::object plan_inference(nb::handle model, nb::handle hw, int64_t target_context,
                          std::optional<int64_t> gpu_budget_mb, std::optional<int64_t> ram_budget_mb) {
    core::PlanRequest request;
    request.target_context = target_context;
    request.gpu_budget_mb = gpu_budget_mb;
    request.ram_budget_mb = ram_budget_mb;
    // Fetched before planning but used only when the resulting plan is not a fallback.
    nb::object hint = crest_hint(model.attr(kName.get()));
    // A machine figure is read only when its budget does not replace it.
    if (!core::budget_given(request.gpu_budget_mb)) request.total_vram_mb = real_field(hw, kTotalVramMb);
    if (!core::budget_given(request.ram_budget_mb)) request.ram_mb = real_field(hw, kRamMb);
    // has_cuda is read in every case, whatever budgets are given.
    request.has_cuda = bind::truthy(hw.attr(kHasCuda.get()));
    // Read as a real number, so an int file_size_mb from ModelSpec converts as well.
    request.weight_mb = real_field(model, kFileSizeMb);
    request.n_kv_heads = int_field(model, kNKvHeads);
    request.head_dim = int_field(model, kHeadDim);
    request.n_layers = int_field(model, kNLayers);

    core::Plan plan;
    try {
        // Any core::PlanError is turned into ValueError carrying its message. Other exceptions
        // leave unchanged.
        plan = core::plan_inference(request);
    } catch (const core::PlanError &e) {
        bind::raise(PyExc_ValueError, "%s", e.what());
    }
    nb::list warnings;
    // The hint goes first, ahead of the planner's own warnings, and is left out of a fallback
    // plan.
    if (!plan.fallback && !hint.is_none()) warnings.append(hint);
    // Each warning is built from its explicit length, so the whole std::string is kept even if it
    // holds a NUL.
    for (const std::string &text : plan.warnings) warnings.append(nb::str(text.c_str(), text.size()));
    // Positional construction, in field order: keywords cost several times as much.
    nb::object fields[] = {nb::int_(plan.n_gpu_layers),
                           nb::int_(plan.n_cpu_layers),
                           nb::str(plan.kv_type),
                           nb::str(plan.kv_type),
                           nb::float_(plan.kv_cache_mb),
                           nb::int_(plan.max_context),
                           nb::bool_(plan.use_eviction),
                           plan.use_eviction ? nb::object(nb::str("attention_sink")) : nb::object(nb::none()),
                           nb::float_(plan.est_prompt_tps),
                           nb::float_(plan.est_gen_tps),
                           nb::float_(plan.est_total_memory_mb),
                           std::move(warnings)};
    // Borrowed pointers only: fields keeps the objects alive until the call returns. The order
    // must match the InferencePlan record declared at import. plan.kv_type fills both kv_type_k
    // and kv_type_v, and eviction_strategy is "attention_sink" only when use_eviction is set,
    // otherwise None.
    PyObject *args[std::size(fields)];
    for (size_t i = 0; i < std::size(fields); ++i) args[i] = fields[i].ptr();
    // The record type is looked up on the module on each call. nullptr means no keyword names, so
    // all twelve values are positional.
    nb::object result = nb::steal(PyObject_Vectorcall(bind::self_module.attr(kInferencePlan.get()).ptr(), args,
                                                      std::size(fields), nullptr));
    // A null result means the record constructor raised, and that error is raised here.
    if (!result) bind::raise_pending();
    return result;
}

// True division through the host's number protocol, so an int gives a float. For example, 6144 /
// 1024 gives 6.0.
nb::object divide(nb::handle a, long b) {
    return bind::checked(PyNumber_TrueDivide(a.ptr(), nb::int_(b).ptr()));
}

// Reads every figure by attribute name, so any object with these attributes can be printed. The
// lines collect in out, and write() emits them at the end.
nb::object print_plan(nb::handle plan, nb::handle model) {
    bind::Report out;
    out << "\n  Velmora Inference Plan \u2014 ";
    out.text_of(model.attr("name")) << "\n  --------------------------------------------------\n  Layers:     ";
    out.text_of(plan.attr("n_gpu_layers")) << " GPU + ";
    out.text_of(plan.attr("n_cpu_layers")) << " CPU\n  KV Cache:   K=";
    out.text_of(plan.attr("kv_type_k")) << ", V=";
    out.text_of(plan.attr("kv_type_v")) << " (";
    // ".0f" prints the cache size in whole MB, so 1536.4 prints as 1536. The "," format groups the
    // context digits, so 32768 prints as 32,768.
    out.formatted(plan.attr("kv_cache_mb"), ".0f") << " MB)\n  Context:    ";
    out.formatted(plan.attr("max_context"), ",") << " tokens\n";
    // The eviction line appears only when use_eviction is truthy.
    if (bind::truthy(plan.attr("use_eviction"))) {
        out << "  Eviction:   ";
        out.text_of(plan.attr("eviction_strategy")) << "\n";
    }
    out << "  Memory:     ~";
    // Converts MB to GB: 6144 MB over 1024 prints as 6.0.
    out.formatted(divide(plan.attr("est_total_memory_mb"), 1024), ".1f") << " GB total\n  Est. Speed: ~";
    out.formatted(plan.attr("est_gen_tps"), ".1f") << " tok/s generation\n";
    nb::object warnings = plan.attr("warnings");
    // An empty warnings list prints no Warnings heading.
    if (bind::truthy(warnings)) {
        out << "  Warnings:\n";
        for (nb::handle warning : warnings) {
            out << "    - ";
            out.text_of(warning) << "\n";
        }
    }
    out << "\n";
    out.write();
    return nb::none();
}

}  // namespace

// Both records are created at import, before plan_inference can run and look up InferencePlan on
// the module. HardwareProfile is only re-exported.
VELMORA_MODULE(planner, m) {
    m.doc(
        "Budget planner \u2014 decides how to fit a model on available hardware.\n\n"
        "Computes how many layers to offload to the GPU, which KV cache compression to use,\n"
        "the context length to allocate, and whether token eviction is needed.");
    m.import_from("velmora.engine.hardware", "HardwareProfile");
    bind::Record(m, "ModelSpec", "Model specifications extracted from GGUF metadata.",
                 {bind::required("name", "str"), bind::required("file_size_mb", "int"),
                  bind::required("n_params_b", "float"), bind::required("n_layers", "int"),
                  bind::required("n_heads", "int"), bind::required("n_kv_heads", "int"),
                  bind::required("head_dim", "int"), bind::required("context_length", "int"),
                  bind::with_default("is_moe", "bool", nb::bool_(false)),
                  bind::with_default("n_active_params_b", "Optional[float]", nb::none())});
    bind::Record(m, "InferencePlan", "Computed plan for running a model on given hardware.",
                 {bind::required("n_gpu_layers", "int"), bind::required("n_cpu_layers", "int"),
                  bind::required("kv_type_k", "str"), bind::required("kv_type_v", "str"),
                  bind::required("kv_cache_mb", "float"), bind::required("max_context", "int"),
                  bind::required("use_eviction", "bool"), bind::required("eviction_strategy", "Optional[str]"),
                  bind::required("est_prompt_tps", "float"), bind::required("est_gen_tps", "float"),
                  bind::required("est_total_memory_mb", "float"), bind::required("warnings", "List[str]")});
    // Defaults are a 4096-token target and no budgets. The bound function passes a None budget on
    // as an empty optional.
    m.def<plan_inference>(
        "plan_inference",
        "Compute optimal inference plan for model on hardware.\n\n"
        "Tries the KV cache types f16, q8_0 and q4_0 in turn and returns the plan of the first\n"
        "whose weights plus cache fit in the RAM budget (system RAM less 4096 MB unless\n"
        "ram_budget_mb is given). GPU layers fill the GPU budget (GPU memory less 500 MB unless\n"
        "gpu_budget_mb is given) left after the KV cache. When nothing fits, returns a slow\n"
        "CPU-only plan with a context of at most 2048 tokens. A budget of 0 counts as not given.\n"
        "Raises ValueError for a model without layers, with a negative size, or without weights\n"
        "when the GPU has room, and for a target context below 1.",
        bind::arg("model"), bind::arg("hw"), bind::arg("target_context") = 4096, bind::arg("gpu_budget_mb") = nb::none(),
        bind::arg("ram_budget_mb") = nb::none());
    m.def<print_plan>("print_plan", "Pretty-print the inference plan.", bind::arg("plan"), bind::arg("model"));
}
