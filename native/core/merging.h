// KV merging: cosine similarity of key vectors, merge candidates and weighted merges.
#pragma once
#include <cstddef>
#include <span>
#include <vector>

#include "core/host_sum.h"

namespace velmora::core {

using Vector = std::span<const Number>;

// Square root of the sum of squares of the whole vector.
double vector_norm(Vector v);
// Dot product over the shorter length divided by the whole-vector norms; 0.0 when
// either norm is below 1e-12.
double cosine_similarity(Vector a, Vector b);
double cosine_similarity(Vector a, Vector b, double norm_a, double norm_b);

struct MergeCandidate {
    size_t idx_a;
    size_t idx_b;
    double similarity;
};

// Adjacent pairs (first + j, first + j + 1) of `vectors` (which start at position `first`)
// whose similarity is at least `threshold`, most similar first, ties in position order.
std::vector<MergeCandidate> merge_candidates(const std::vector<Vector> &vectors, size_t first, double threshold);

// (a * weight_a + b * weight_b) / (weight_a + weight_b) entry by entry over the shorter
// length; a total weight below 1e-12 divides by 1.0 instead.
std::vector<double> weighted_merge(std::span<const double> a, std::span<const double> b, double weight_a,
                                   double weight_b);

}  // namespace velmora::core
