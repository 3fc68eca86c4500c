// KV merging: cosine similarity of key vectors, merge candidates and weighted merges.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

#include "core/host_sum.h"

namespace velmora::core {

// One vector's entries: plain doubles when all are floats (the common case, with a faster
// exact path), otherwise numbers that keep integers exact.
struct KeyVector {
    std::span<const double> floats;
    std::span<const Number> numbers;

    bool all_float() const { return numbers.empty(); }
    size_t size() const { return all_float() ? floats.size() : numbers.size(); }
    Number at(size_t i) const { return all_float() ? Number::of_float(floats[i]) : numbers[i]; }
};

// Square root of the sum of squares of the whole vector.
double vector_norm(const KeyVector &v);
// Dot product over the shorter length divided by the whole-vector norms; 0.0 when
// either norm is below 1e-12.
double cosine_similarity(const KeyVector &a, const KeyVector &b);

struct MergeCandidate {
    size_t idx_a;
    size_t idx_b;
    double similarity;
};

// Adjacent pairs (first + j, first + j + 1) of `vectors` (which start at position `first`)
// whose similarity is at least `threshold`, most similar first, ties in position order.
std::vector<MergeCandidate> merge_candidates(const std::vector<KeyVector> &vectors, size_t first, double threshold);

// (a * weight_a + b * weight_b) / (weight_a + weight_b) entry by entry over the shorter
// length; a total weight below 1e-12 divides by 1.0 instead.
std::vector<double> weighted_merge(std::span<const double> a, std::span<const double> b, double weight_a,
                                   double weight_b);

}  // namespace velmora::core
