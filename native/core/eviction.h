// Token eviction: ranking cache positions by accumulated attention.
#pragma once
#include <cstddef>
#include <vector>

namespace velmora::core {

// Positions first_position + j of the `take` lowest scores[j], lowest first, equal scores
// in position order. NaN scores rank after every number.
std::vector<size_t> lowest_scored(const std::vector<double> &scores, size_t first_position, size_t take);

}  // namespace velmora::core
