// KV cache element types: the standard GGML type ids and the K/V type recommendation.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::core {

// Id of a standard GGML cache type ("f16", "q8_0", ...); exact, case-sensitive match.
std::optional<int> standard_kv_type_id(std::string_view name);

// The cache type to use for both K and V: "f16" when an uncompressed cache fits in half
// of the room left for it, else the mildest compressed type that fits.
const char *recommend_kv_type(double model_params_b, int64_t available_vram_mb, int64_t target_context);

}  // namespace velmora::core
