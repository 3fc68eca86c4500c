// Token eviction: ranking cache positions by accumulated attention.
#include "core/eviction.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace velmora::core {

namespace {

// An unsigned key whose order is the numeric order of the double: -0.0 equals 0.0, and
// every NaN sorts after +inf, so (key, position) is a total order.
uint64_t order_key(double v) {
    if (std::isnan(v)) return UINT64_MAX;
    if (v == 0.0) v = 0.0;
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & (uint64_t{1} << 63)) ? ~bits : bits | (uint64_t{1} << 63);
}

}  // namespace

std::vector<size_t> lowest_scored(const std::vector<double> &scores, size_t first_position, size_t take) {
    take = std::min(take, scores.size());
    std::vector<std::pair<uint64_t, size_t>> ranked(scores.size());
    for (size_t j = 0; j < scores.size(); ++j) ranked[j] = {order_key(scores[j]), first_position + j};
    // Keys are unique with the position, so a partial selection gives the same order a
    // full stable sort would.
    if (take < ranked.size()) {
        std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(take), ranked.end());
        ranked.resize(take);
    }
    std::sort(ranked.begin(), ranked.end());
    std::vector<size_t> positions(take);
    for (size_t j = 0; j < take; ++j) positions[j] = ranked[j].second;
    return positions;
}

}  // namespace velmora::core
