// Ranking cache positions by score, and the position windows and slice counts around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "core/eviction.h"
#include "core/positions.h"

using namespace velmora::core;

TEST(LowestScored, TiesInPositionOrderAndNanLast) {
    const std::vector<double> scores{NAN, 2.0, -0.0, 0.0, -INFINITY, NAN, 2.0, INFINITY};
    // Indices are offset by 10. -inf at index 4 gives 14, -0.0 at 2 and 0.0 at 3 tie in position
    // order as 12 and 13, the two 2.0 values give 11 and 16, +inf gives 17, and the NaN values at
    // 0 and 5 come last as 10 and 15. A take of 99 returns all eight.
    EXPECT_EQ(lowest_scored(scores, 10, 99), (std::vector<size_t>{14, 12, 13, 11, 16, 17, 10, 15}));
    EXPECT_EQ(lowest_scored(scores, 10, 3), (std::vector<size_t>{14, 12, 13}));
    EXPECT_TRUE(lowest_scored(scores, 0, 0).empty());
    // Both a zero take and an empty score list give no positions.
    EXPECT_TRUE(lowest_scored({}, 0, 5).empty());
}

// With only 41 distinct values across 20000 scores, ties are common. A stable sort is the
// reference for tie order at every take size, from none to all.
TEST(LowestScored, SelectionAndFullSortAgreeWithAStableSort) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> value(-20, 20);
    std::vector<double> scores(20000);
    for (double &s : scores) s = value(rng) * 0.25;
    std::vector<size_t> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] < scores[b]; });
    for (size_t take : {size_t{0}, size_t{1}, size_t{100}, size_t{2499}, size_t{2500}, size_t{19999}, size_t{20000}}) {
        std::vector<size_t> expected(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take));
        for (size_t &p : expected) p += 5;
        EXPECT_EQ(lowest_scored(scores, 5, take), expected) << "take " << take;
    }
}

TEST(Positions, BetweenBoundsClippedToTheList) {
    struct Case {
        double lo, hi;
        size_t n, begin, end;
    };
    for (const Case &c : std::initializer_list<Case>{
             {2, 7, 10, 2, 7}, {-5, 100, 10, 0, 10}, {1.5, 7.5, 10, 2, 8}, {6, 4, 10, 6, 6},
             {NAN, 5, 10, 0, 0}, {0, NAN, 10, 0, 0}, {12, 20, 10, 10, 10}, {-INFINITY, INFINITY, 3, 0, 3}}) {
        // Fractional bounds round up (1.5 and 7.5 give 2 and 8), both bounds are clipped to [0,
        // n], and lo above hi gives an empty span at lo. A NaN bound gives an empty span at 0.
        const PositionSpan span = positions_between(c.lo, c.hi, c.n);
        EXPECT_EQ(span.begin, c.begin) << c.lo << " " << c.hi;
        EXPECT_EQ(span.size(), c.end - c.begin) << c.lo << " " << c.hi;
    }
}

TEST(Positions, SliceCounts) {
    // The counts follow the length of a Python slice [:stop] of n items. For example, -1 with 5
    // gives 4. INT64_MIN clamps to 0 instead of overflowing.
    EXPECT_EQ(slice_count(0, 5), 0u);
    EXPECT_EQ(slice_count(3, 5), 3u);
    EXPECT_EQ(slice_count(9, 5), 5u);
    EXPECT_EQ(slice_count(-1, 5), 4u);
    EXPECT_EQ(slice_count(-5, 5), 0u);
    EXPECT_EQ(slice_count(INT64_MIN, 5), 0u);
    EXPECT_EQ(slice_count(INT64_MAX, 5), 5u);
    EXPECT_EQ(slice_count(-1, 0), 0u);
}
