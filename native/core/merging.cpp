// KV merging: cosine similarity of key vectors, merge candidates and weighted merges.
#include "core/merging.h"

#include <algorithm>
#include <cmath>

namespace velmora::core {

double vector_norm(Vector v) {
    HostSum sum;
    for (const Number &x : v) sum.add_product(x, x);
    return std::sqrt(sum.value());
}

double cosine_similarity(Vector a, Vector b, double norm_a, double norm_b) {
    if (norm_a < 1e-12 || norm_b < 1e-12) return 0.0;
    HostSum dot;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) dot.add_product(a[i], b[i]);
    return dot.value() / (norm_a * norm_b);
}

double cosine_similarity(Vector a, Vector b) {
    return cosine_similarity(a, b, vector_norm(a), vector_norm(b));
}

std::vector<MergeCandidate> merge_candidates(const std::vector<Vector> &vectors, size_t first, double threshold) {
    std::vector<MergeCandidate> found;
    if (vectors.size() < 2) return found;
    // Each norm serves two neighbouring pairs; it is the same value either way.
    double norm_next = vector_norm(vectors[0]);
    for (size_t j = 0; j + 1 < vectors.size(); ++j) {
        const double norm_here = norm_next;
        norm_next = vector_norm(vectors[j + 1]);
        const double sim = cosine_similarity(vectors[j], vectors[j + 1], norm_here, norm_next);
        if (sim >= threshold) found.push_back({first + j, first + j + 1, sim});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const MergeCandidate &x, const MergeCandidate &y) { return x.similarity > y.similarity; });
    return found;
}

std::vector<double> weighted_merge(std::span<const double> a, std::span<const double> b, double weight_a,
                                   double weight_b) {
    double total = weight_a + weight_b;
    if (total < 1e-12) total = 1.0;
    const size_t n = std::min(a.size(), b.size());
    std::vector<double> merged(n);
    for (size_t i = 0; i < n; ++i) merged[i] = (a[i] * weight_a + b[i] * weight_b) / total;
    return merged;
}

}  // namespace velmora::core
