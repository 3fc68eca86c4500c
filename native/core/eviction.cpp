// Token eviction: ranking cache positions by accumulated attention.
#include "core/eviction.h"

#include <algorithm>
#include <array>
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

using Ranked = std::pair<uint64_t, size_t>;  // (key, position)

// Stable least-significant-digit radix sort by key: equal keys keep their incoming
// (position) order. Digits on which all keys agree are skipped.
void radix_sort(std::vector<Ranked> &items) {
    constexpr int kBits = 11;
    constexpr int kDigits = (64 + kBits - 1) / kBits;
    constexpr size_t kBuckets = size_t{1} << kBits;
    std::vector<std::array<size_t, kBuckets>> counts(kDigits);
    for (auto &c : counts) c.fill(0);
    for (const Ranked &item : items)
        for (int d = 0; d < kDigits; ++d) ++counts[d][(item.first >> (d * kBits)) & (kBuckets - 1)];
    std::vector<Ranked> scratch(items.size());
    for (int d = 0; d < kDigits; ++d) {
        auto &count = counts[d];
        if (std::find(count.begin(), count.end(), items.size()) != count.end()) continue;
        size_t offset = 0;
        for (size_t &c : count) offset += std::exchange(c, offset);
        for (const Ranked &item : items) scratch[count[(item.first >> (d * kBits)) & (kBuckets - 1)]++] = item;
        items.swap(scratch);
    }
}

}  // namespace

std::vector<size_t> lowest_scored(const std::vector<double> &scores, size_t first_position, size_t take) {
    take = std::min(take, scores.size());
    std::vector<Ranked> ranked(scores.size());
    for (size_t j = 0; j < scores.size(); ++j) ranked[j] = {order_key(scores[j]), first_position + j};
    // Keys are unique with the position, so a partial selection gives the same order a
    // full stable sort would. A few from many: select, then sort the few.
    if (take < ranked.size() / 8) {
        std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(take), ranked.end());
        ranked.resize(take);
        std::sort(ranked.begin(), ranked.end());
    } else {
        radix_sort(ranked);
    }
    std::vector<size_t> positions(take);
    for (size_t j = 0; j < take; ++j) positions[j] = ranked[j].second;
    return positions;
}

}  // namespace velmora::core
