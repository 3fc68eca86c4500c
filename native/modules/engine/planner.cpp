// velmora.engine.planner: the ModelSpec and InferencePlan records, and the plan that fits a model on hardware.
#include "bind/module.h"

namespace nb = nanobind;
using namespace velmora;

namespace {

nb::handle self_module;  // kept alive for the life of the process

}  // namespace

NB_MODULE(planner, m) {
    self_module = m.inc_ref();
    m.doc() =
        "Budget planner \u2014 decides how to fit a model on available hardware.\n\n"
        "Computes how many layers to offload to the GPU, which KV cache compression to use,\n"
        "the context length to allocate, and whether token eviction is needed.";
    m.attr("HardwareProfile") = bind::import_from("velmora.engine.hardware", "HardwareProfile");
    bind::make_record(m, "ModelSpec", "Model specifications extracted from GGUF metadata.",
                      {bind::required("name", "str"), bind::required("file_size_mb", "int"),
                       bind::required("n_params_b", "float"), bind::required("n_layers", "int"),
                       bind::required("n_heads", "int"), bind::required("n_kv_heads", "int"),
                       bind::required("head_dim", "int"), bind::required("context_length", "int"),
                       bind::with_default("is_moe", "bool", nb::bool_(false)),
                       bind::with_default("n_active_params_b", "Optional[float]", nb::none())});
    bind::make_record(m, "InferencePlan", "Computed plan for running a model on given hardware.",
                      {bind::required("n_gpu_layers", "int"), bind::required("n_cpu_layers", "int"),
                       bind::required("kv_type_k", "str"), bind::required("kv_type_v", "str"),
                       bind::required("kv_cache_mb", "float"), bind::required("max_context", "int"),
                       bind::required("use_eviction", "bool"), bind::required("eviction_strategy", "Optional[str]"),
                       bind::required("est_prompt_tps", "float"), bind::required("est_gen_tps", "float"),
                       bind::required("est_total_memory_mb", "float"), bind::required("warnings", "List[str]")});
}
