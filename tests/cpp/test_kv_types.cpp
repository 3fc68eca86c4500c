// The KV cache type table: standard ids, the Tessel rows, and the recommendation's steps.
#include "core/kv_types.h"

#include <gtest/gtest.h>

using namespace velmora::core;

TEST(KvTypes, StandardIdsLeaveOutTheTesselTypes) {
    EXPECT_EQ(standard_kv_type_id("f16"), 1);
    EXPECT_EQ(standard_kv_type_id("f32"), 0);
    EXPECT_EQ(standard_kv_type_id("q5_1"), 7);
    EXPECT_EQ(standard_kv_type_id("turbo4_0"), std::nullopt);
    EXPECT_EQ(standard_kv_type_id("F16"), std::nullopt);
    EXPECT_EQ(kv_type("turbo3_0").ggml_id, 42);
    EXPECT_EQ(kv_type("q4_1").compression_ratio, std::nullopt);
}

TEST(KvTypes, RecommendationStepsThroughTheCompressedTypes) {
    // 70B at 131072 tokens: an f16 cache of 17920 MB, weights of 35000 MB.
    EXPECT_STREQ(recommend_kv_type(70, 100000, 131072), "f16");
    EXPECT_STREQ(recommend_kv_type(70, 60000, 131072), "turbo4_0");
    EXPECT_STREQ(recommend_kv_type(70, 24000, 131072), "turbo3_0");  // 30 % of the GPU: 7200 MB
    EXPECT_STREQ(recommend_kv_type(70, 10000, 131072), "turbo2_0");
}
