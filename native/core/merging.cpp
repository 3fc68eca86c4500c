// KV merging: cosine similarity of key vectors, merge candidates and weighted merges.
// (Products are rounded before they are summed, as the host rounds them: the build
// turns off floating-point contraction for every unit.)
#include "core/merging.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/host_sum.h"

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

// Eight independent sums advance together, several to a vector register; each lane adds
// its own terms in order with the same compensated steps as FloatSum, so every result is
// the one-at-a-time value (additions and products round the same at any vector width).
constexpr size_t kLanes = 8;
using Lanes = std::array<double, kLanes>;

typedef double Pair __attribute__((vector_size(16)));
typedef double Quad __attribute__((vector_size(32)));

template <typename V>
[[gnu::always_inline]] inline Lanes dot_lanes_of(const KeyVector *const *a, const KeyVector *const *b, size_t n) {
    constexpr size_t kWidth = sizeof(V) / sizeof(double);
    constexpr size_t kGroups = kLanes / kWidth;
    std::array<const double *, kLanes> xs, ys;
    for (size_t k = 0; k < kLanes; ++k) {
        xs[k] = a[k]->floats.data();
        ys[k] = b[k]->floats.data();
    }
    V sum[kGroups] = {}, compensation[kGroups] = {};
    for (size_t i = 0; i < n; ++i) {
#pragma GCC unroll 8
        for (size_t g = 0; g < kGroups; ++g) {
            V x, y;
            for (size_t w = 0; w < kWidth; ++w) {
                x[w] = xs[g * kWidth + w][i];
                y[w] = ys[g * kWidth + w][i];
            }
            two_sum_step<V>(sum[g], compensation[g], x * y);
        }
    }
    Lanes out;
    for (size_t k = 0; k < kLanes; ++k)
        out[k] = FloatSum::total(sum[k / kWidth][k % kWidth], compensation[k / kWidth][k % kWidth]);
    return out;
}

Lanes dot_lanes_sse(const KeyVector *const *a, const KeyVector *const *b, size_t n) {
    return dot_lanes_of<Pair>(a, b, n);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Four lanes to a register where the processor has them: half the instructions.
[[gnu::target("avx2")]] Lanes dot_lanes_avx2(const KeyVector *const *a, const KeyVector *const *b, size_t n) {
    return dot_lanes_of<Quad>(a, b, n);
}

Lanes dot_lanes(const KeyVector *const *a, const KeyVector *const *b, size_t n) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? dot_lanes_avx2(a, b, n) : dot_lanes_sse(a, b, n);
}
#else
Lanes dot_lanes(const KeyVector *const *a, const KeyVector *const *b, size_t n) { return dot_lanes_sse(a, b, n); }
#endif

// dot(a[j], b[j], n[j]) for every j, eight at a time where the vectors allow.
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
