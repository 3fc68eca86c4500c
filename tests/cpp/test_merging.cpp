// Merge candidates: the batched similarity path must give the one-at-a-time values.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/merging.h"

using namespace velmora::core;

namespace {
// Checks merge_candidates, cosine_similarity and weighted_merge. floats wraps a list of doubles as
// a KeyVector with no Number entries. The batch test mixes such vectors with a shorter one and one
// held as Numbers. It then requires each candidate's similarity to equal cosine_similarity
// exactly, the list to be in descending order with ties kept in position order, and the indices to
// be shifted by the base passed in.
KeyVector floats(const std::vector<double> &v) { return {v, {}}; }
}  // namespace

TEST(MergeCandidates, BatchedSimilaritiesEqualSingleOnes) {
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 1.0);
    // 21 vectors: two batches of eight lanes and a remainder; one shorter vector and one
    // with an integer entry break the batches up.
    std::vector<std::vector<double>> data(21, std::vector<double>(33));
    for (auto &v : data)
        for (double &x : v) x = noise(rng) * 1e3;
    data[17].resize(20);
    std::vector<Number> mixed;
    for (double x : data[19]) mixed.push_back(Number::of_float(x));
    mixed[3] = Number::of_int(-7);

    std::vector<KeyVector> keys;
    for (size_t i = 0; i < data.size(); ++i) keys.push_back(i == 19 ? KeyVector{{}, mixed} : floats(data[i]));
    // Indices are reported as 100 plus the position, and only neighbouring keys are paired;
    // -INFINITY lets every pair through, so 21 keys give 20 pairs.
    const auto found = merge_candidates(keys, 100, -INFINITY);
    ASSERT_EQ(found.size(), 20u);
    for (const MergeCandidate &c : found) {
        EXPECT_EQ(c.idx_b, c.idx_a + 1);
        const double single = cosine_similarity(keys[c.idx_a - 100], keys[c.idx_b - 100]);
        // Exact equality, with no tolerance: batching must not change a single bit.
        EXPECT_EQ(c.similarity, single) << c.idx_a;
    }
    for (size_t k = 1; k < found.size(); ++k) EXPECT_GE(found[k - 1].similarity, found[k].similarity);
}

TEST(MergeCandidates, ThresholdTiesAndZeroVectors) {
    const std::vector<double> x{1, 0}, y{2, 0}, zero{0, 0}, nan{NAN, 1};
    // Threshold 1.0 keeps only the two parallel x,y pairs: pairs that touch the zero vector score
    // 0, and pairs with a NaN are dropped.
    const auto found = merge_candidates({floats(x), floats(y), floats(zero), floats(x), floats(y), floats(nan),
                                         floats(nan)},
                                        0, 1.0);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].idx_a, 0u);  // equal similarities keep position order
    EXPECT_EQ(found[1].idx_a, 3u);
    EXPECT_EQ(cosine_similarity(floats(zero), floats(x)), 0.0);
}

TEST(WeightedMerge, ShorterLengthAndTinyTotals) {
    const std::vector<double> a{1, 2, 3}, b{3, 4};
    // Only the first min(3, 2) = 2 elements are merged: (0.5 * 1 + 0.5 * 3) / 1 = 2.
    EXPECT_EQ(weighted_merge(a, b, 0.5, 0.5), (std::vector<double>{2.0, 3.0}));
    // With weights 3 and 1: (3 * 1 + 1 * 3) / 4 = 1.5 and (3 * 2 + 1 * 4) / 4 = 2.5.
    EXPECT_EQ(weighted_merge(a, b, 3, 1), (std::vector<double>{1.5, 2.5}));
    EXPECT_EQ(weighted_merge(a, b, 0, 0), (std::vector<double>{0.0, 0.0}));
    // For these totals of 0 and -2 the weighted sum is returned undivided: 1 * 1 - 3 * 3 = -8 and
    // 1 * 2 - 3 * 4 = -10.
    EXPECT_EQ(weighted_merge(a, b, 1, -3), (std::vector<double>{-8.0, -10.0}));
    EXPECT_TRUE(weighted_merge({}, b, 1, 1).empty());
}
