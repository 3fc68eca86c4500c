// Lazy native iterators that behave like host generators: nothing runs before the
// first item is asked for, and close() releases what the iterator holds.
#pragma once
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <utility>

namespace velmora::bind {
namespace nb = nanobind;

// Produces items one at a time; an empty result ends the iteration.
class Source {
public:
    virtual ~Source() = default;
    virtual std::optional<nb::object> next() = 0;
    // Visits the host objects the source holds, so that the host's cycle collector can
    // free an iterator that is part of a reference cycle (as it frees a generator).
    virtual int traverse(visitproc, void *) { return 0; }
};

// A callable that holds host objects may offer `int traverse(visitproc, void *) const`.
template <typename F>
class FunctionSource final : public Source {
public:
    explicit FunctionSource(F f) : f_(std::move(f)) {}
    std::optional<nb::object> next() override { return f_(); }
    int traverse(visitproc visit, void *arg) override {
        if constexpr (requires(const F &f, visitproc v, void *a) { f.traverse(v, a); })
            return f_.traverse(visit, arg);
        else
            return 0;
    }

private:
    F f_;
};

// The next item of a host iterator, or nothing once it is exhausted (its errors raised).
std::optional<nb::object> next_item(nb::handle iterator);

// Wraps a source into a host iterator object.
nb::object make_iterator(std::unique_ptr<Source> source);

// make_iterator over a callable returning std::optional<nb::object>.
template <typename F>
nb::object iterate(F f) {
    return make_iterator(std::make_unique<FunctionSource<F>>(std::move(f)));
}

}  // namespace velmora::bind
