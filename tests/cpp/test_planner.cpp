// The planner's arithmetic without the host: KV cache sizes, candidate choice, errors.
#include <gtest/gtest.h>

#include <limits>

#include "core/planner.h"

using namespace velmora::core;

namespace {

PlanRequest eight_b() {
    PlanRequest r;
    r.weight_mb = 4692;
    r.n_layers = 32;
    r.n_kv_heads = 8;
    r.head_dim = 128;
    r.total_vram_mb = 8192;
    r.ram_mb = 16384;
    r.has_cuda = true;
    return r;
}

}  // namespace

TEST(KvCacheSize, ExactProductThenOneRounding) {
    EXPECT_EQ(kv_cache_f16_mb(8, 128, 32, 4096), 512.0);
    // 4 * 3 * 3 * 3 * (2^53 + 1) is not a double; one rounding of the exact product gives this.
    const int64_t odd = (int64_t{1} << 53) + 1;
    const __int128 exact = static_cast<__int128>(108) * odd;
    EXPECT_EQ(kv_cache_f16_mb(3, 3, 3, odd), static_cast<double>(exact) / 1048576);
    // Past 128 bits the size is still a (huge) finite number.
    const int64_t big = std::numeric_limits<int64_t>::max();
    EXPECT_GT(kv_cache_f16_mb(big, big, big, big), 1e70);
}

TEST(Plan, FirstFittingCandidateWins) {
    PlanRequest r = eight_b();
    const char *expected[] = {"f16", "q8_0", "q4_0"};
    const int64_t ram_budgets[] = {6000, 5000, 4850};
    for (int i = 0; i < 3; ++i) {
        r.ram_budget_mb = ram_budgets[i];
        const Plan plan = plan_inference(r);
        EXPECT_STREQ(plan.kv_type, expected[i]);
        EXPECT_FALSE(plan.fallback);
        EXPECT_EQ(plan.n_gpu_layers + plan.n_cpu_layers, 32);
    }
    r.ram_budget_mb = 4700;
    const Plan fallback = plan_inference(r);
    EXPECT_TRUE(fallback.fallback);
    EXPECT_EQ(fallback.max_context, 2048);
    EXPECT_EQ(fallback.warnings.size(), 2u);
}

TEST(Plan, TinyWeightsFillTheGpuWithoutOverflow) {
    PlanRequest r = eight_b();
    r.weight_mb = 1e-300;  // layers of 3e-302 MB: an infinite count, capped
    EXPECT_EQ(plan_inference(r).n_gpu_layers, 32);
}

TEST(Plan, EvictionWarningShowsTheFullSize) {
    PlanRequest r = eight_b();
    r.ram_mb = 32768;
    r.target_context = 131072;
    const Plan plan = plan_inference(r);
    EXPECT_TRUE(plan.use_eviction);
    EXPECT_EQ(plan.kv_cache_mb, 8192.0);
    ASSERT_EQ(plan.warnings.size(), 1u);
    EXPECT_EQ(plan.warnings[0], "Token eviction enabled (KV cache would use 16384 MB)");
}

TEST(Plan, UnplannableModelsThrow) {
    PlanRequest no_layers = eight_b();
    no_layers.n_layers = 0;
    EXPECT_THROW(plan_inference(no_layers), PlanError);
    PlanRequest no_weights = eight_b();
    no_weights.weight_mb = 0;
    EXPECT_THROW(plan_inference(no_weights), PlanError);
    no_weights.has_cuda = false;  // nothing to split across a GPU: a CPU plan
    EXPECT_EQ(plan_inference(no_weights).n_cpu_layers, 32);
}

TEST(Plan, NegativeHeadsOrHeadWidthThrow) {
    PlanRequest heads = eight_b();
    heads.n_kv_heads = -8;
    EXPECT_THROW(plan_inference(heads), PlanError);
    PlanRequest width = eight_b();
    width.head_dim = -128;
    EXPECT_THROW(plan_inference(width), PlanError);
    PlanRequest headless = eight_b();  // a file without head counts: no KV cache at all
    headless.n_kv_heads = 0;
    EXPECT_EQ(plan_inference(headless).kv_cache_mb, 0.0);
}
