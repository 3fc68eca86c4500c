// Cache position windows and slice-style counts shared by the eviction and merging tools.
#include "core/positions.h"

#include <cmath>

namespace velmora::core {

namespace {
// The least integer position >= bound, clipped to [0, n].
size_t first_at_or_after(double bound, size_t n) {
    if (bound <= 0) return 0;
    const double start = std::ceil(bound);
    return start >= static_cast<double>(n) ? n : static_cast<size_t>(start);
}
}  // namespace

PositionSpan positions_between(double lo, double hi, size_t n) {
    if (std::isnan(lo) || std::isnan(hi)) return {};
    const size_t begin = first_at_or_after(lo, n);
    const size_t end = first_at_or_after(hi, n);  // i < hi  <=>  i < ceil(hi)
    if (end <= begin) return {begin, begin};
    return {begin, end};
}

size_t slice_count(int64_t stop, size_t n) {
    if (stop >= 0) return static_cast<uint64_t>(stop) < n ? static_cast<size_t>(stop) : n;
    const uint64_t dropped = -static_cast<uint64_t>(stop);
    return dropped < n ? n - static_cast<size_t>(dropped) : 0;
}

}  // namespace velmora::core
