// KV cache element types: the table's lookups and the K/V type recommendation.
#include "core/kv_types.h"

namespace velmora::core {

std::optional<int> standard_kv_type_id(std::string_view name) {
    for (const KvType &type : kKvTypes)
        if (!type.tessel && type.name == name) return type.ggml_id;
    return std::nullopt;
}

const char *recommend_kv_type(double model_params_b, double available_vram_mb, double target_context) {
    const double vram = available_vram_mb;
    const double kv_f16_mb = model_params_b * 2 * (target_context / 1024);
    const double model_weight_mb = model_params_b * 500;
    // At least 30 % of the GPU memory counts as room for the cache, even when the
    // weights alone would not fit.
    const double after_weights = vram - model_weight_mb;
    const double floor = vram * 0.3;
    const double free_for_kv = floor > after_weights ? floor : after_weights;
    // Strict tests: equality (and any NaN) falls through to the more aggressive type.
    if (kv_f16_mb < free_for_kv * 0.5) return "f16";
    if (kv_f16_mb < free_for_kv) return "turbo4_0";
    if (kv_f16_mb / *kv_type("turbo4_0").compression_ratio < free_for_kv) return "turbo3_0";
    return "turbo2_0";
}

}  // namespace velmora::core
