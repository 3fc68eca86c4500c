// velmora.cache.tessel: KV cache element types, their GGML type ids and compression
// ratios, and the K/V cache type recommendation.
#include "bind/module.h"
#include "bind/numbers.h"
#include "core/kv_types.h"

namespace {

nb::object check_tessel_support() { return nb::bool_(bind::optional_import("llama_cpp", "Llama").is_valid()); }

nb::object get_kv_type_id(nb::str name) {
    Py_ssize_t size = 0;
    // A name with a lone surrogate has no UTF-8 form and is no standard name either.
    if (const char *utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size)) {
        if (const auto id = core::standard_kv_type_id({utf8, static_cast<size_t>(size)})) return nb::int_(*id);
    } else if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
        PyErr_Clear();
    } else {
        bind::raise_pending();
    }
    // The host may add or change rows of this table, so it is read on every call.
    nb::object turbo = bind::global(bind::self_module, "TURBO_TYPE_IDS");
    const int found = PySequence_Contains(turbo.ptr(), name.ptr());
    if (found < 0) bind::raise_pending();
    if (!found) return nb::int_(1);
    nb::int_ as_int = bind::expect_int(bind::checked(PyObject_GetItem(turbo.ptr(), name.ptr())));
    if (PyLong_CheckExact(as_int.ptr())) return std::move(as_int);
    return bind::to_int(as_int);  // a bool or an int subclass
}

// Integers of any size count, as the host mixes them with floats.
nb::object recommend_kv_config(double params_b, nb::int_ available_vram_mb, nb::int_ target_context) {
    const std::string type = core::recommend_kv_type(params_b, bind::int_as_double(available_vram_mb),
                                                     bind::int_as_double(target_context));
    nb::object config = bind::self_module.attr("TesselConfig");
    if (type == "f16") return config("k_type"_a = type, "v_type"_a = type, "enabled"_a = false);
    return config("k_type"_a = type, "v_type"_a = type);
}

}  // namespace

VELMORA_MODULE(tessel, m) {
    m.doc(
        "Tessel KV Cache Integration — bridge to tessel-ggml.\n\n"
        "Manages Tessel type selection and configuration for llama-cpp-python.\n"
        "Falls back to f16 if Tessel types are not available in the build.");
    nb::dict turbo, ratios;
    for (const core::KvType &type : core::kKvTypes) {
        nb::str name(type.name.data(), type.name.size());
        if (type.tessel) turbo[name] = type.ggml_id;
        if (type.compression_ratio) ratios[name] = *type.compression_ratio;
    }
    m.add("TURBO_TYPE_IDS", turbo);
    m.add("COMPRESSION_RATIOS", ratios);
    bind::Record(m, "TesselConfig", "Tessel KV cache configuration.",
                 {bind::with_default("k_type", "str", nb::str("turbo4_0")),
                  bind::with_default("v_type", "str", nb::str("turbo4_0")),
                  bind::with_default("fallback", "str", nb::str("f16")),
                  bind::with_default("enabled", "bool", nb::bool_(true))});
    m.def<check_tessel_support>("check_tessel_support", "Check if the installed llama-cpp-python supports Tessel types.");
    m.def<get_kv_type_id>("get_kv_type_id", "Get GGML type ID for a KV cache type name.", bind::arg("type_name"));
    m.def<recommend_kv_config>(
        "recommend_kv_config",
        "Recommend a K/V cache type pair for a model size, free GPU memory (MB) and context length.\n\n"
        "turbo4_0: +0.4% to +7.7% PPL, safe for all models\n"
        "turbo3_0: +2% on large models, needs more testing on small\n"
        "turbo2_0: aggressive, for extreme memory constraints",
        bind::arg("model_params_b"), bind::arg("available_vram_mb"), bind::arg("target_context"));
}
