// KV cache element types: one table of names, GGML type ids and compression ratios, and
// the K/V type recommendation.
#pragma once
#include <optional>
#include <string_view>

namespace velmora::core {

struct KvType {
    std::string_view name;  // as llama.cpp spells it
    int ggml_id;
    bool tessel;  // one of the Tessel types, ids outside GGML's standard set
    // Size of an f16 cache divided by the size of the same cache in this type; none
    // where no figure is published.
    std::optional<double> compression_ratio;
};

// In the order the module's tables list them.
inline constexpr KvType kKvTypes[] = {
    {"f16", 1, false, 1.0},      {"f32", 0, false, 0.5},      {"q8_0", 8, false, 1.9},
    {"q4_0", 2, false, 3.6},     {"q4_1", 3, false, {}},      {"q5_0", 6, false, {}},
    {"q5_1", 7, false, {}},      {"turbo4_0", 41, true, 3.6}, {"turbo3_0", 42, true, 4.6},
    {"turbo2_0", 43, true, 6.4},
};

// The row named `name` (exact, case-sensitive); the table must hold it.
constexpr const KvType &kv_type(std::string_view name) {
    for (const KvType &type : kKvTypes)
        if (type.name == name) return type;
    throw "unknown KV cache type";  // only reachable at compile time
}

// Id of a standard GGML cache type ("f16", "q8_0", ...); none for the Tessel types and
// unknown names.
std::optional<int> standard_kv_type_id(std::string_view name);

// The cache type to use for both K and V: "f16" when an uncompressed cache fits in half
// of the room left for it, else the mildest compressed type that fits.
// The memory and context figures are whole numbers, given as doubles so any size counts.
const char *recommend_kv_type(double model_params_b, double available_vram_mb, double target_context);

}  // namespace velmora::core
