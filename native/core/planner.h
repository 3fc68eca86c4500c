// Fitting a model onto a machine's memory: GPU layers, KV cache type, context and eviction.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::core {

// A request that cannot be planned; the message says what is wrong.
struct PlanError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

struct PlanRequest {
    // The model.
    double weight_mb = 0;  // file size, taken as the weight memory
    int64_t n_layers = 0;
    int64_t n_kv_heads = 0;
    int64_t head_dim = 0;
    // The machine (each figure needed only when its budget is not given).
    double total_vram_mb = 0;
    double ram_mb = 0;
    bool has_cuda = false;
    // The caller's wishes; a budget of 0 counts as not given.
    int64_t target_context = 4096;
    std::optional<int64_t> gpu_budget_mb;
    std::optional<int64_t> ram_budget_mb;
};

struct Plan {
    int64_t n_gpu_layers = 0;
    int64_t n_cpu_layers = 0;
    const char *kv_type = "f16";  // the same type for K and V
    double kv_cache_mb = 0;
    int64_t max_context = 0;
    bool use_eviction = false;
    double est_prompt_tps = 0;
    double est_gen_tps = 0;
    double est_total_memory_mb = 0;
    // True when nothing fitted and this is the slow CPU-only plan with a reduced context.
    bool fallback = false;
    // The planner's own warnings, in the order they arose.
    std::vector<std::string> warnings;
};

// Memory reserved for the driver and the desktop when no GPU budget is given.
inline constexpr int64_t kGpuReserveMb = 500;
// Memory reserved for the operating system when no RAM budget is given.
inline constexpr int64_t kRamReserveMb = 4096;
inline constexpr int64_t kFallbackContext = 2048;

// Whether a budget was given: null and 0 both mean "use the machine's own figure".
inline bool budget_given(std::optional<int64_t> budget_mb) { return budget_mb && *budget_mb != 0; }

// Size in MB of an f16 K and V cache for `context` tokens.
double kv_cache_f16_mb(int64_t n_kv_heads, int64_t head_dim, int64_t n_layers, int64_t context);

// The plan of the first KV cache type (f16, q8_0, q4_0) whose weights plus cache fit in
// the RAM budget, or the fallback plan when none fits. Throws PlanError for a request
// that cannot be planned: no layers, a negative size, head count or head width, no
// weights to split across a GPU with room, or a context below 1 token.
Plan plan_inference(const PlanRequest &request);

}  // namespace velmora::core
