// velmora.cache.merging: merge similar adjacent KV cache entries instead of evicting them.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bind/module.h"
#include "bind/numbers.h"
#include "core/host_sum.h"
#include "core/merging.h"
#include "core/positions.h"

namespace {

// Ints stay exact (as the host multiplies and sums them); everything else becomes a float.
core::Number number_entry(nb::handle item, const char *name, Py_ssize_t index) {
    if (PyFloat_CheckExact(item.ptr())) return core::Number::of_float(PyFloat_AsDouble(item.ptr()));
    if (PyLong_Check(item.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(item.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) bind::raise_pending();
        if (!overflow) return core::Number::of_int(v);
    }
    nb::object keep = nb::borrow(item);  // converting may run host code that changes the list
    return core::Number::of_float(bind::number_at(keep, name, index));
}

// Appends the entries of a host list. Reads stay bounds-checked should the list change
// while an entry is converted.
void read_numbers(nb::handle list, const char *name, std::vector<core::Number> &out) {
    const Py_ssize_t n = PyList_Size(list.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyList_GetItem(list.ptr(), i);
        if (!item) bind::raise_pending();
        out.push_back(number_entry(item, name, i));
    }
}

// Key vectors read from host lists: floats in one flat buffer, other vectors as numbers.
class KeyVectors {
public:
    // Room for `n_floats` entries up front; the buffer is not zeroed, since every entry
    // is written before it is read.
    explicit KeyVectors(size_t n_floats) : floats_(new double[n_floats]), capacity_(n_floats) {}

    // `name` names the list in error messages; it is only built when needed.
    template <typename Name>
    void add(nb::handle list, Name name) {
        Extent e{used_, numbers_.size(), true};
        const size_t n = static_cast<size_t>(PyList_Size(list.ptr()));
        if (used_ + n > capacity_) grow(used_ + n);  // a list grew while others were read
        if (bind::read_floats(list, floats_.get() + used_)) {
            used_ += n;
        } else {
            e.all_float = false;
            read_numbers(list, std::string(name()).c_str(), numbers_);
        }
        extents_.push_back(e);
    }

    // Views into the buffers, valid once all vectors are added.
    std::vector<core::KeyVector> views() const {
        std::vector<core::KeyVector> out;
        for (size_t k = 0; k < extents_.size(); ++k) {
            const bool last = k + 1 == extents_.size();
            const Extent &e = extents_[k];
            if (e.all_float) {
                const size_t end = last ? used_ : extents_[k + 1].floats;
                out.push_back({{floats_.get() + e.floats, end - e.floats}, {}});
            } else {
                const size_t end = last ? numbers_.size() : extents_[k + 1].numbers;
                out.push_back({{}, {numbers_.data() + e.numbers, end - e.numbers}});
            }
        }
        return out;
    }

private:
    struct Extent {
        size_t floats;
        size_t numbers;
        bool all_float;
    };

    void grow(size_t needed) {
        capacity_ = std::max(needed, 2 * capacity_);
        std::unique_ptr<double[]> bigger(new double[capacity_]);
        std::copy(floats_.get(), floats_.get() + used_, bigger.get());
        floats_ = std::move(bigger);
    }

    std::unique_ptr<double[]> floats_;
    size_t capacity_;
    size_t used_ = 0;
    std::vector<core::Number> numbers_;
    std::vector<Extent> extents_;
};

std::vector<double> read_doubles(nb::handle list, const char *name, Py_ssize_t count) {
    std::vector<double> out;
    out.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *item = PyList_GetItem(list.ptr(), i);
        if (!item) bind::raise_pending();
        out.push_back(bind::number_at(nb::borrow(item), name, i));
    }
    return out;
}

// How many items the host's items[:stop] keeps, for a stop read from the config.
size_t slice_count(nb::handle stop, size_t n) {
    if (stop.is_none()) return n;
    bind::number_to_double(stop, "max_merges_per_step");  // only numbers
    return core::slice_count(bind::to_clamped_index(stop), n);
}

nb::object merger_init(nb::handle self, nb::handle config) {
    self.attr("config") = config;
    self.attr("total_merged") = 0;
    return nb::none();
}

// The importance scores are accepted; they do not steer the search yet.
nb::object find_merge_candidates(nb::handle self, nb::list key_vectors, std::optional<nb::list>) {
    nb::list vectors = bind::snapshot(key_vectors);
    nb::object config = self.attr("config");
    const double protect_start = bind::number_to_double(config.attr("protect_sinks"), "protect_sinks");
    const double protect_recent = bind::number_to_double(config.attr("protect_recent"), "protect_recent");

    nb::list result;
    const size_t n = nb::len(vectors);
    if (n < 2) return std::move(result);
    const double protect_end = static_cast<double>(n) - protect_recent;
    // Pairs (i, i + 1) with both positions in [protect_start, protect_end) and in the list.
    const core::PositionSpan pairs = core::positions_between(protect_start, protect_end - 1, n - 1);
    if (pairs.size() == 0) return std::move(result);
    // Read only once there are pairs to compare, as the threshold is only needed then.
    const double threshold = bind::number_to_double(config.attr("similarity_threshold"), "similarity_threshold");
    nb::object max_merges = config.attr("max_merges_per_step");

    size_t total = 0;
    for (size_t p = pairs.begin; p <= pairs.end; ++p) {
        nb::handle v = vectors[p];
        if (!PyList_Check(v.ptr()))
            bind::raise(PyExc_TypeError, "key_vectors[%zu] must be a list, not %s", p,
                        bind::host_type_name(v).c_str());
        total += static_cast<size_t>(PyList_Size(v.ptr()));
    }
    KeyVectors keys(total);
    for (size_t p = pairs.begin; p <= pairs.end; ++p)
        keys.add(vectors[p], [p] { return "key_vectors[" + std::to_string(p) + "]"; });

    const std::vector<core::MergeCandidate> found = core::merge_candidates(keys.views(), pairs.begin, threshold);
    const size_t take = slice_count(max_merges, found.size());
    for (size_t k = 0; k < take; ++k)
        result.append(nb::make_tuple(found[k].idx_a, found[k].idx_b, found[k].similarity));
    return std::move(result);
}

nb::object merge_entries(nb::handle, nb::list values_a, nb::list values_b, double weight_a, double weight_b) {
    nb::list a = bind::snapshot(values_a);
    nb::list b = bind::snapshot(values_b);
    const Py_ssize_t n = std::min(PyList_Size(a.ptr()), PyList_Size(b.ptr()));
    const std::vector<double> numbers_a = read_doubles(a, "values_a", n);
    const std::vector<double> numbers_b = read_doubles(b, "values_b", n);
    nb::list merged;
    for (double v : core::weighted_merge(numbers_a, numbers_b, weight_a, weight_b)) merged.append(v);
    return std::move(merged);
}

nb::object cosine_similarity(nb::handle, nb::list a, nb::list b) {
    KeyVectors vectors(static_cast<size_t>(PyList_Size(a.ptr()) + PyList_Size(b.ptr())));
    vectors.add(a, [] { return "a"; });
    vectors.add(b, [] { return "b"; });
    const std::vector<core::KeyVector> views = vectors.views();
    return nb::float_(core::cosine_similarity(views[0], views[1]));
}

nb::object merger_stats(nb::handle self) {
    nb::object config = self.attr("config");
    nb::dict stats;
    stats["strategy"] = config.attr("strategy");
    stats["total_merged"] = self.attr("total_merged");
    stats["similarity_threshold"] = config.attr("similarity_threshold");
    return std::move(stats);
}

}  // namespace

VELMORA_MODULE(merging, m) {
    m.doc(
        "KV Merging — merge similar tokens instead of hard eviction.\n\n"
        "Inspired by:\n"
        "- CaM: merge low-importance KV pairs into neighboring important ones\n"
        "- D2O: distinguish active/passive tokens, merge passive ones\n"
        "- Preserves more information than eviction at same memory budget.");
    bind::Record(m, "MergeConfig", "Configuration for KV merging.",
                 {bind::with_default("strategy", "str", nb::str("weighted")),
                  bind::with_default("similarity_threshold", "float", nb::float_(0.85)),
                  bind::with_default("max_merges_per_step", "int", nb::int_(32)),
                  bind::with_default("protect_recent", "int", nb::int_(128)),
                  bind::with_default("protect_sinks", "int", nb::int_(4))});
    bind::Class(m, "KVMerger",
                "Merges similar KV cache entries to reduce memory without hard eviction.\n\n"
                "Strategy: find pairs of adjacent tokens with high cosine similarity\n"
                "in their key vectors, merge their values by weighted average.")
        .method<merger_init>("__init__", nullptr, bind::arg("config"))
        .method<find_merge_candidates>(
            "find_merge_candidates",
            "Find pairs of tokens suitable for merging.\n\nReturns list of (idx_a, idx_b, similarity) sorted by "
            "similarity.",
            bind::arg("key_vectors"), bind::arg("importance_scores") = nb::none())
        .method<merge_entries>("merge_entries", "Weighted merge of two value vectors.", bind::arg("values_a"),
                               bind::arg("values_b"), bind::arg("weight_a") = 0.5, bind::arg("weight_b") = 0.5)
        .method<cosine_similarity>("_cosine_similarity", "Cosine similarity between two vectors.", bind::arg("a"),
                                   bind::arg("b"))
        .property<merger_stats>("stats", "Merge figures.");
}
