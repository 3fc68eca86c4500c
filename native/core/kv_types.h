// KV cache element types: the standard GGML type ids and the K/V type recommendation.
#pragma once
#include <optional>
#include <string_view>

namespace velmora::core {

// Id of a standard GGML cache type ("f16", "q8_0", ...); exact, case-sensitive match.
std::optional<int> standard_kv_type_id(std::string_view name);

// The cache type to use for both K and V: "f16" when an uncompressed cache fits in half
// of the room left for it, else the mildest compressed type that fits.
// The memory and context figures are whole numbers, given as doubles so any size counts.
const char *recommend_kv_type(double model_params_b, double available_vram_mb, double target_context);

}  // namespace velmora::core
