// KV merging: cosine similarity of key vectors, merge candidates and weighted merges.
#include "core/merging.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/host_sum.h"

// Products must be rounded before they are summed, as the host rounds them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace velmora::core {

namespace {

// Sum of products over the first n entries, as the host's sum() of x * y gives it.
double dot(const KeyVector &a, const KeyVector &b, size_t n) {
    if (a.all_float() && b.all_float()) {
        FloatSum sum;
        for (size_t i = 0; i < n; ++i) sum.add(a.floats[i] * b.floats[i]);
        return sum.value();
    }
    HostSum sum;
    for (size_t i = 0; i < n; ++i) sum.add_product(a.at(i), b.at(i));
    return sum.value();
}

double similarity(double dot_value, double norm_a, double norm_b) {
    if (norm_a < 1e-12 || norm_b < 1e-12) return 0.0;
    return dot_value / (norm_a * norm_b);
}

// Four independent sums advance together, two to a vector register; each lane adds its
// own terms in order with the same compensated steps as FloatSum, so every result is the
// one-at-a-time value.
typedef double Pair __attribute__((vector_size(16)));
typedef int64_t PairMask __attribute__((vector_size(16)));
constexpr size_t kLanes = 4;

inline Pair select(PairMask mask, Pair if_set, Pair otherwise) {
    return reinterpret_cast<Pair>((mask & reinterpret_cast<PairMask>(if_set)) |
                                  (~mask & reinterpret_cast<PairMask>(otherwise)));
}

inline Pair magnitude(Pair v) {
    return reinterpret_cast<Pair>(reinterpret_cast<PairMask>(v) & (PairMask{} + INT64_MAX));
}

inline void add_pair(Pair &sum, Pair &compensation, Pair term) {
    const Pair t = sum + term;
    const PairMask sum_larger = magnitude(sum) >= magnitude(term);
    compensation += (select(sum_larger, sum, term) - t) + select(sum_larger, term, sum);
    sum = t;
}

std::array<double, kLanes> dot_lanes(const KeyVector *const *a, const KeyVector *const *b, size_t n) {
    const double *a0 = a[0]->floats.data(), *a1 = a[1]->floats.data(), *a2 = a[2]->floats.data(),
                 *a3 = a[3]->floats.data();
    const double *b0 = b[0]->floats.data(), *b1 = b[1]->floats.data(), *b2 = b[2]->floats.data(),
                 *b3 = b[3]->floats.data();
    Pair sum01{}, compensation01{}, sum23{}, compensation23{};
    for (size_t i = 0; i < n; ++i) {
        add_pair(sum01, compensation01, Pair{a0[i], a1[i]} * Pair{b0[i], b1[i]});
        add_pair(sum23, compensation23, Pair{a2[i], a3[i]} * Pair{b2[i], b3[i]});
    }
    return {FloatSum::total(sum01[0], compensation01[0]), FloatSum::total(sum01[1], compensation01[1]),
            FloatSum::total(sum23[0], compensation23[0]), FloatSum::total(sum23[1], compensation23[1])};
}

// dot(a[j], b[j], n[j]) for every j, four at a time where the vectors allow.
std::vector<double> dots(const std::vector<const KeyVector *> &a, const std::vector<const KeyVector *> &b,
                         const std::vector<size_t> &n) {
    std::vector<double> out(a.size());
    size_t j = 0;
    while (j < a.size()) {
        bool grouped = j + kLanes <= a.size();
        for (size_t k = 0; grouped && k < kLanes; ++k)
            grouped = a[j + k]->all_float() && b[j + k]->all_float() && n[j + k] == n[j];
        if (!grouped) {
            out[j] = dot(*a[j], *b[j], n[j]);
            ++j;
            continue;
        }
        const auto values = dot_lanes(&a[j], &b[j], n[j]);
        std::copy(values.begin(), values.end(), out.begin() + static_cast<std::ptrdiff_t>(j));
        j += kLanes;
    }
    return out;
}

}  // namespace

double vector_norm(const KeyVector &v) { return std::sqrt(dot(v, v, v.size())); }

double cosine_similarity(const KeyVector &a, const KeyVector &b) {
    const size_t n = std::min(a.size(), b.size());
    return similarity(dot(a, b, n), vector_norm(a), vector_norm(b));
}

std::vector<MergeCandidate> merge_candidates(const std::vector<KeyVector> &vectors, size_t first, double threshold) {
    std::vector<MergeCandidate> found;
    if (vectors.size() < 2) return found;
    // Each norm serves two neighbouring pairs; it is the same value either way.
    std::vector<const KeyVector *> self, left, right;
    std::vector<size_t> own_size, pair_size;
    for (const KeyVector &v : vectors) {
        self.push_back(&v);
        own_size.push_back(v.size());
    }
    std::vector<double> norms = dots(self, self, own_size);
    for (double &norm : norms) norm = std::sqrt(norm);
    for (size_t j = 0; j + 1 < vectors.size(); ++j) {
        left.push_back(&vectors[j]);
        right.push_back(&vectors[j + 1]);
        pair_size.push_back(std::min(own_size[j], own_size[j + 1]));
    }
    const std::vector<double> products = dots(left, right, pair_size);
    for (size_t j = 0; j < products.size(); ++j) {
        const double sim = similarity(products[j], norms[j], norms[j + 1]);
        if (sim >= threshold) found.push_back({first + j, first + j + 1, sim});
    }
    // No NaN similarity passes the threshold test, so this order is a strict weak one.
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
