// velmora.cache.eviction: attention-sink and score-based token eviction for a KV cache.
#include <algorithm>
#include <cmath>
#include <vector>

#include "bind/module.h"
#include "bind/numbers.h"
#include "core/eviction.h"
#include "core/positions.h"

namespace {

bool compare(nb::handle a, nb::handle b, int op) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) bind::raise_pending();
    return r != 0;
}

nb::list scores_of(nb::handle self) {
    nb::object scores = self.attr("scores");
    if (!PyList_Check(scores.ptr()))
        bind::raise(PyExc_TypeError, "scores must be a list, not %s", bind::host_type_name(scores).c_str());
    return nb::borrow<nb::list>(scores);
}

// Both evictors keep their state as ordinary instance attributes the host may read and set.
nb::object sink_init(nb::handle self, nb::handle config) {
    self.attr("config") = config;
    self.attr("total_tokens") = 0;
    self.attr("evicted_count") = 0;
    return nb::none();
}

nb::object should_evict(nb::handle self, nb::int_ current_tokens) {
    nb::object limit = self.attr("config").attr("max_cache_tokens");
    return nb::bool_(compare(current_tokens, limit, Py_GE));
}

// The range directly after the sinks, at most one batch long, never reaching the recent
// window. Arithmetic is the host's, on whatever the config holds.
nb::object compute_eviction_range(nb::handle self, nb::int_ current) {
    if (!bind::truthy(self.attr("should_evict")(current))) return nb::none();
    nb::object config = self.attr("config");
    nb::object sink = config.attr("sink_tokens");
    nb::object recent = bind::checked(PyNumber_Subtract(current.ptr(), config.attr("window_size").ptr()));
    if (compare(recent, sink, Py_LE)) return nb::none();
    nb::object batch_end = bind::checked(PyNumber_Add(sink.ptr(), config.attr("eviction_batch").ptr()));
    nb::object evict_end = compare(recent, batch_end, Py_LT) ? recent : batch_end;
    nb::object evicted = bind::checked(PyNumber_Subtract(evict_end.ptr(), sink.ptr()));
    self.attr("evicted_count") = bind::checked(PyNumber_InPlaceAdd(self.attr("evicted_count").ptr(), evicted.ptr()));
    return nb::make_tuple(sink, evict_end);
}

// Unpacks exactly two items, with the host's messages.
std::pair<nb::object, nb::object> unpack_pair(nb::handle value) {
    nb::object it = bind::checked(PyObject_GetIter(value.ptr()));
    nb::object items[3];
    int n = 0;
    while (n < 3) {
        PyObject *item = PyIter_Next(it.ptr());
        if (!item) break;
        items[n++] = nb::steal(item);
    }
    if (PyErr_Occurred()) bind::raise_pending();
    if (n < 2) bind::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", n);
    if (n > 2) bind::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {items[0], items[1]};
}

// Closes the gap after a removal. Bindings that predate kv_cache_seq_add offer the same
// operation as kv_cache_seq_shift.
void shift_positions(nb::handle ctx, nb::handle seq_id, nb::handle p0, nb::handle p1, nb::handle delta) {
    PyObject *add = PyObject_GetAttrString(ctx.ptr(), "kv_cache_seq_add");
    if (!add && !PyErr_ExceptionMatches(PyExc_AttributeError)) bind::raise_pending();
    PyErr_Clear();
    nb::object shift = add ? nb::steal(add) : nb::object(ctx.attr("kv_cache_seq_shift"));
    shift(seq_id, p0, p1, delta);
}

nb::object apply_eviction(nb::handle self, nb::handle llm, nb::int_ seq_id) {
    // A failing context or range computation means nothing was evicted; what already
    // happened (a removal, the count) stays.
    return bind::neutral_on_error([&]() -> nb::object {
        nb::object n_tokens = llm.attr("n_tokens");
        nb::object eviction = self.attr("compute_eviction_range")(n_tokens);
        if (eviction.is_none()) return nb::int_(0);
        auto [start, end] = unpack_pair(eviction);
        // llama.cpp reads a negative bound as "from the start" or "to the end": such a
        // range (from a negative sink count or batch) would drop far more than intended.
        nb::object zero = nb::int_(0);
        if (compare(start, zero, Py_LT) || compare(end, start, Py_LT)) return nb::int_(0);
        nb::object n_evict = bind::checked(PyNumber_Subtract(end.ptr(), start.ptr()));
        llm.attr("_ctx").attr("kv_cache_seq_rm")(seq_id, start, end);
        shift_positions(llm.attr("_ctx"), seq_id, end, n_tokens, bind::checked(PyNumber_Negative(n_evict.ptr())));
        self.attr("total_tokens") = bind::checked(PyNumber_Subtract(n_tokens.ptr(), n_evict.ptr()));
        return bind::to_int(n_evict);
    }, nb::int_(0));
}

nb::object sink_stats(nb::handle self) {
    nb::object config = self.attr("config");
    nb::dict stats;
    stats["strategy"] = config.attr("strategy");
    stats["total_evicted"] = self.attr("evicted_count");
    stats["sink_tokens"] = config.attr("sink_tokens");
    stats["window_size"] = config.attr("window_size");
    stats["max_cache"] = config.attr("max_cache_tokens");
    return std::move(stats);
}

nb::object scored_init(nb::handle self, nb::handle config) {
    self.attr("config") = config;
    self.attr("scores") = nb::list();
    self.attr("evicted_count") = 0;
    return nb::none();
}

nb::object update_scores(nb::handle self, nb::list attention_weights) {
    nb::list weights = bind::snapshot(attention_weights);
    const Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(weights));
    // Every weight is checked first, so a bad one leaves the scores untouched.
    for (Py_ssize_t i = 0; i < n; ++i) bind::number_at(weights[i], "attention_weights", i);
    nb::list scores = scores_of(self);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle w = weights[i];
        if (i < PyList_Size(scores.ptr())) {
            // Held while its addition runs, which may be host code that changes the list.
            nb::object current = nb::borrow(PyList_GetItem(scores.ptr(), i));
            nb::object total = bind::checked(PyNumber_InPlaceAdd(current.ptr(), w.ptr()));
            if (PyList_SetItem(scores.ptr(), i, total.release().ptr()) < 0) bind::raise_pending();
        } else {
            scores.append(w);
        }
    }
    return nb::none();
}

// Reads scores[begin + j] into out[j]; false when some value is not a float or an integer
// small enough to be exact as a double, so that doubles alone cannot rank it.
bool read_scores(nb::handle scores, size_t begin, std::vector<double> &out) {
    if (bind::read_floats(scores, begin, begin + out.size(), out.data())) return true;
    bool exact = true;
    for (size_t j = 0; j < out.size(); ++j) {
        const Py_ssize_t i = static_cast<Py_ssize_t>(begin + j);
        // Bounds-checked, should converting an odd number change the list.
        PyObject *item = PyList_GetItem(scores.ptr(), i);
        if (!item) bind::raise_pending();
        if (PyFloat_CheckExact(item)) {
            out[j] = PyFloat_AsDouble(item);
            continue;
        }
        out[j] = bind::number_at(nb::borrow(item), "scores", i);
        exact = exact && PyLong_Check(item) && std::fabs(out[j]) <= 0x1p53;
    }
    return exact;
}

// Equal doubles may stand for different host numbers (large integers, fractions): such
// runs of the ranking are put in the host's own order of the values, stably.
void rank_ties_exactly(std::vector<size_t> &ranked, const std::vector<double> &values, size_t begin,
                       nb::handle scores) {
    auto value = [&](size_t position) { return values[position - begin]; };
    for (size_t run = 0; run < ranked.size();) {
        size_t run_end = run + 1;
        while (run_end < ranked.size() && value(ranked[run_end]) == value(ranked[run])) ++run_end;
        if (run_end - run > 1)
            std::stable_sort(ranked.begin() + run, ranked.begin() + run_end, [&](size_t a, size_t b) {
                return compare(nb::handle(PyList_GetItem(scores.ptr(), a)),
                               nb::handle(PyList_GetItem(scores.ptr(), b)), Py_LT);
            });
        run = run_end;
    }
}

nb::object find_lowest_scored(nb::handle self, bind::Index evict) {
    const Py_ssize_t n_evict = evict.value;
    nb::list scores = scores_of(self);
    nb::object config = self.attr("config");
    const double sink = bind::number_to_double(config.attr("sink_tokens"), "sink_tokens");
    const double window = bind::number_to_double(config.attr("window_size"), "window_size");
    const size_t n = nb::len(scores);
    const core::PositionSpan span = core::positions_between(sink, static_cast<double>(n) - window, n);
    std::vector<double> candidates(span.size());
    const size_t take = core::slice_count(n_evict, candidates.size());
    std::vector<size_t> lowest;
    if (read_scores(scores, span.begin, candidates)) {
        lowest = core::lowest_scored(candidates, span.begin, take);
    } else {
        // The rare slow way: the values read again from a copy that keeps them alive
        // while the host compares them.
        scores = bind::snapshot(scores);
        if (static_cast<size_t>(PyList_Size(scores.ptr())) < span.end)
            bind::raise(PyExc_IndexError, "list index out of range");
        read_scores(scores, span.begin, candidates);
        lowest = core::lowest_scored(candidates, span.begin, candidates.size());
        rank_ties_exactly(lowest, candidates, span.begin, scores);
        lowest.resize(take);
    }
    nb::object positions = bind::checked(PyList_New(static_cast<Py_ssize_t>(lowest.size())));
    for (size_t k = 0; k < lowest.size(); ++k) {
        nb::object position = bind::checked(PyLong_FromSize_t(lowest[k]));
        PyList_SetItem(positions.ptr(), static_cast<Py_ssize_t>(k), position.release().ptr());
    }
    return positions;
}

nb::object scored_stats(nb::handle self) {
    nb::dict stats;
    stats["strategy"] = "scored";
    stats["total_evicted"] = self.attr("evicted_count");
    stats["tracked_positions"] = nb::len(nb::object(self.attr("scores")));
    return std::move(stats);
}

}  // namespace

VELMORA_MODULE(eviction, m) {
    m.doc("Token Eviction — attention-sink-aware KV cache management.");
    bind::Record(m, "EvictionConfig", "Configuration for token eviction.",
                 {bind::with_default("strategy", "str", nb::str("attention_sink")),
                  bind::with_default("sink_tokens", "int", nb::int_(4)),
                  bind::with_default("window_size", "int", nb::int_(512)),
                  bind::with_default("max_cache_tokens", "int", nb::int_(2048)),
                  bind::with_default("eviction_batch", "int", nb::int_(64))});
    bind::Class(m, "AttentionSinkEvictor",
                "Implements StreamingLLM-style eviction:\n"
                "Keep first K tokens (attention sinks) + last W tokens (recent window).\n"
                "Evict everything in between when cache is full.")
        .method<sink_init>("__init__", nullptr, bind::arg("config"))
        .method<should_evict>("should_evict", "Check if eviction is needed.", bind::arg("current_tokens"))
        .method<compute_eviction_range>(
            "compute_eviction_range",
            "Returns (start, end) range of token positions to evict.\n\nReturns None if no eviction needed.",
            bind::arg("current_tokens"))
        .method<apply_eviction>("apply_eviction",
                                "Apply eviction to a llama-cpp-python Llama instance.\n\nReturns number of tokens "
                                "evicted.",
                                bind::arg("llm"), bind::arg("seq_id") = 0)
        .property<sink_stats>("stats", "Eviction figures.");
    bind::Class(m, "ScoredEvictor",
                "Score-based eviction: evict tokens with lowest cumulative attention.\n"
                "More precise than sliding window but requires attention score tracking.")
        .method<scored_init>("__init__", nullptr, bind::arg("config"))
        .method<update_scores>("update_scores", "Accumulate attention scores per token position.",
                               bind::arg("attention_weights"))
        .method<find_lowest_scored>("find_lowest_scored", "Find positions of lowest-scored tokens (excluding sinks).",
                                    bind::arg("n_evict"))
        .property<scored_stats>("stats", "Eviction figures.");
}
