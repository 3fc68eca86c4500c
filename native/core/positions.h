// Cache position windows and slice-style counts shared by the eviction and merging tools.
#pragma once
#include <cstddef>
#include <cstdint>

namespace velmora::core {

// Positions i of a cache of `n` entries with lo <= i < hi (empty when a bound is NaN).
struct PositionSpan {
    size_t begin = 0;
    size_t end = 0;
    size_t size() const { return end - begin; }
};
PositionSpan positions_between(double lo, double hi, size_t n);

// How many of `n` items the host's items[:stop] keeps: a negative stop drops that many
// from the end, a stop past the end keeps all.
size_t slice_count(int64_t stop, size_t n);

}  // namespace velmora::core
