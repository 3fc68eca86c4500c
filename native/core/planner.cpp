// Fitting a model onto a machine's memory: GPU layers, KV cache type, context and eviction.
#include "core/planner.h"

#include <algorithm>
#include <cstdio>

#include "core/kv_types.h"

namespace velmora::core {
namespace {

struct KvCandidate {
    const char *type;
    double factor;  // size against an f16 cache
};

constexpr KvCandidate candidate(const char *type) { return {type, 1 / *kv_type(type).compression_ratio}; }

// Tried in order; the first that fits wins. (q4_1 is never tried: it is larger than
// q4_0, so it fits only when q4_0 already did.)
constexpr KvCandidate kCandidates[] = {candidate("f16"), candidate("q8_0"), candidate("q4_0")};

constexpr double kEvictionTrigger = 0.3;  // share of the RAM budget a KV cache may take
constexpr double kEvictionSaving = 0.5;
constexpr double kFullGpuTps = 5.0;
constexpr double kCpuShareTps = 0.5;
constexpr double kLargeModelMb = 15000;
constexpr double kLargeCpuTps = 0.5;
constexpr double kSmallCpuTps = 2.0;
constexpr double kPromptFactor = 10;

std::string printf_text(const char *format, double value) {
    const int n = std::snprintf(nullptr, 0, format, value);
    std::string text(static_cast<size_t>(n), '\0');
    std::snprintf(text.data(), text.size() + 1, format, value);
    return text;
}

double budget(std::optional<int64_t> given, double total, int64_t reserve) {
    return budget_given(given) ? static_cast<double>(*given) : total - static_cast<double>(reserve);
}

// Whole layers that fit in `available_gpu` MB, at most all of them.
int64_t gpu_layers(const PlanRequest &r, double available_gpu) {
    if (!(available_gpu > 0)) return 0;
    const double weight_per_layer = r.weight_mb / static_cast<double>(r.n_layers);
    if (weight_per_layer == 0)
        throw PlanError(
            printf_text("cannot split a model without weights across the GPU (file_size_mb is %g)", r.weight_mb));
    const double fitting = available_gpu / weight_per_layer;
    return fitting >= static_cast<double>(r.n_layers) ? r.n_layers : static_cast<int64_t>(fitting);
}

Plan fallback_plan(const PlanRequest &r, double kv_f16_mb) {
    Plan plan;
    plan.n_cpu_layers = r.n_layers;
    plan.kv_type = "q4_0";
    plan.kv_cache_mb = kv_f16_mb / *kv_type("q4_0").compression_ratio;
    plan.max_context = std::min(r.target_context, kFallbackContext);
    plan.use_eviction = true;
    plan.est_prompt_tps = 1.0;
    plan.est_gen_tps = 0.3;
    plan.est_total_memory_mb = r.weight_mb + kv_f16_mb / 6.4;
    plan.fallback = true;
    plan.warnings = {"Model barely fits. Expect slow inference.", "Context reduced to 2048."};
    return plan;
}

}  // namespace

double kv_cache_f16_mb(int64_t n_kv_heads, int64_t head_dim, int64_t n_layers, int64_t context) {
    // K and V, two bytes per element. The product is kept exact where it fits, so the
    // one rounding is the division, as with the host's integers.
    __int128 bytes = 4;
    for (int64_t f : {n_kv_heads, head_dim, n_layers, context})
        if (__builtin_mul_overflow(bytes, static_cast<__int128>(f), &bytes))
            return 4.0 * static_cast<double>(n_kv_heads) * static_cast<double>(head_dim) *
                   static_cast<double>(n_layers) * static_cast<double>(context) / 1048576;
    return static_cast<double>(bytes) / 1048576;
}

Plan plan_inference(const PlanRequest &r) {
    if (r.n_layers < 1) throw PlanError("cannot plan a model without layers (n_layers is " +
                                        std::to_string(r.n_layers) + ")");
    if (!(r.weight_mb >= 0))
        throw PlanError(printf_text("file_size_mb must not be negative, got %g", r.weight_mb));
    if (r.target_context < 1)
        throw PlanError("target_context must be positive, got " + std::to_string(r.target_context));
    const double gpu_budget = budget(r.gpu_budget_mb, r.total_vram_mb, kGpuReserveMb);
    const double ram_budget = budget(r.ram_budget_mb, r.ram_mb, kRamReserveMb);
    const double kv_f16_mb = kv_cache_f16_mb(r.n_kv_heads, r.head_dim, r.n_layers, r.target_context);

    for (const KvCandidate &candidate : kCandidates) {
        const double kv_mb = kv_f16_mb * candidate.factor;
        const double total_memory = r.weight_mb + kv_mb;
        // The whole model must sit in RAM whatever is offloaded.
        if (!(total_memory < ram_budget)) continue;

        Plan plan;
        plan.kv_type = candidate.type;
        // The KV cache is charged to the GPU first; layers fill what remains.
        plan.n_gpu_layers = gpu_layers(r, r.has_cuda ? gpu_budget - kv_mb : 0);
        plan.n_cpu_layers = r.n_layers - plan.n_gpu_layers;
        if (plan.n_gpu_layers > 0) {
            const double gpu_fraction = static_cast<double>(plan.n_gpu_layers) / static_cast<double>(r.n_layers);
            plan.est_gen_tps = kFullGpuTps * gpu_fraction + kCpuShareTps * (1 - gpu_fraction);
        } else {
            plan.est_gen_tps = r.weight_mb > kLargeModelMb ? kLargeCpuTps : kSmallCpuTps;
        }
        plan.est_prompt_tps = plan.est_gen_tps * kPromptFactor;
        plan.est_total_memory_mb = total_memory;
        plan.max_context = r.target_context;
        plan.kv_cache_mb = kv_mb;
        if (kv_mb > ram_budget * kEvictionTrigger) {
            plan.use_eviction = true;
            plan.kv_cache_mb = kv_mb * kEvictionSaving;
            plan.warnings.push_back(printf_text("Token eviction enabled (KV cache would use %.0f MB)", kv_mb));
        }
        return plan;
    }
    return fallback_plan(r, kv_f16_mb);
}

}  // namespace velmora::core
