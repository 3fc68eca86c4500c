// Host-style argument binding: parameters by position or keyword, with the exact
// messages of the host's own functions, and typed conversions that name the parameter.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "bind/convert.h"

namespace velmora::bind {
namespace nb = nanobind;

class Call;
using Impl = nb::object (*)(Call &);

// What a function or method declares. For methods the first parameter is the instance
// ("self") and counts in the argument-count messages, as the host counts it.
struct Spec {
    const char *name;
    const char *doc;
    std::array<const char *, kMaxParams> params;  // declaration order; unused slots null
    int n_required;
    bool method;
    Impl impl;

    constexpr int n_params() const {
        int n = 0;
        while (n < kMaxParams && params[n]) ++n;
        return n;
    }
};

// One bound call: arguments matched to parameters, converted on request.
class Call {
public:
    // `self` is the instance of a bound method (null otherwise); the rest is the
    // vectorcall convention.
    Call(const Spec &spec, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
         PyObject *kwnames);

    const Spec &spec() const { return spec_; }
    bool given(int i) const { return values_[i] != nullptr; }
    // Argument i, or a null handle when it was not given.
    nb::handle operator[](int i) const { return values_[i]; }
    nb::handle self() const { return values_[0]; }

    // Exactly str.
    nb::str text(int i) const;
    // Exactly str, as UTF-8.
    std::string utf8(int i) const;
    // Any number, truncated to an integer.
    int64_t integer(int i) const;
    int64_t integer(int i, int64_t fallback) const { return given(i) ? integer(i) : fallback; }
    // Any number or None.
    std::optional<int64_t> optional_integer(int i) const;
    // Any number, truncated and clamped to the index range (for slice-like counts).
    Py_ssize_t clamped_index(int i) const;
    // Any number, as a double.
    double real(int i) const;
    double real(int i, double fallback) const { return given(i) ? real(i) : fallback; }
    // Exactly list / dict; the optional forms also take None (empty handle).
    nb::list list(int i) const;
    nb::handle optional_list(int i) const;
    nb::dict dict(int i) const;
    nb::handle optional_dict(int i) const;
    // Any object, for its truth value.
    bool truth(int i, bool fallback) const;

    [[noreturn]] void wrong_type(int i, const char *expected) const;

private:
    const Spec &spec_;
    std::array<PyObject *, kMaxParams> values_{};
};

}  // namespace velmora::bind
