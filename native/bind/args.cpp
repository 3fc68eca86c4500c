// Host-style argument binding: parameters by position or keyword, with the exact
// messages of the host's own functions, and typed conversions that name the parameter.
#include "bind/args.h"

#include <cmath>

#include "bind/errors.h"
#include "bind/host.h"

namespace velmora::bind {

namespace {

// Picks the bound from which side the count failed on. For example, with three parameters of which
// one is required, 0 given reports "at least 1 positional argument" and 4 given reports "at most 3
// positional arguments". When every parameter is required, the word is "exactly" either way.
[[noreturn]] void count_error(const Spec &spec, Py_ssize_t given) {
    const int n_max = spec.n_params();
    const bool exact = spec.n_required == n_max;
    Py_ssize_t expected;
    const char *bound;
    if (given < spec.n_required) {
        expected = spec.n_required;
        bound = exact ? "exactly" : "at least";
    } else {
        expected = n_max;
        bound = exact ? "exactly" : "at most";
    }
    // The "%.1s" field receives "" or "s", so a count of 1 reads "argument" and any other count
    // reads "arguments".
    raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
          spec.name, bound, expected, expected == 1 ? "" : "s", given);
}

// Gives the declaration index of the parameter whose name equals `key`, or -1 when no parameter
// has that name.
int find_param(const Spec &spec, PyObject *key) {
    for (int i = 0; i < spec.n_params(); ++i)
        if (PyUnicode_CompareWithASCIIString(key, spec.params[i]) == 0) return i;
    return -1;
}

}  // namespace

Call::Call(const Spec &spec, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
           PyObject *kwnames)
    : spec_(spec) {
    const int n_params = spec.n_params();
    // When a method is called on an instance, the instance fills slot 0 and counts as a positional
    // argument. For example, a method with parameters (self, x) called as obj.f(1, 2) gives
    // n_positional 3, which is more than 2, so the message is "takes exactly 2 positional
    // arguments (3 given)".
    const Py_ssize_t offset = (spec.method && self) ? 1 : 0;
    const Py_ssize_t n_positional = nargs + offset;
    // The count is checked before anything is copied, so values_ is never written past the
    // declared parameters.
    if (n_positional > n_params) count_error(spec, n_positional);
    if (offset) values_[0] = self;
    for (Py_ssize_t i = 0; i < nargs; ++i) values_[i + offset] = args[i];

    // Under the vectorcall convention, the keyword values follow the positional ones in `args`, in
    // the same order as `kwnames`.
    const Py_ssize_t n_kw = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
        PyObject *key = PyTuple_GetItem(kwnames, k);
        // Every key is checked to be a str before any name is compared, so a non-string key is
        // reported ahead of any other error.
        if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "%.200s() keywords must be strings", spec.name);
    }
    // Parameters not given by position are looked up by keyword, in declaration order;
    // a missing required one is a count error, as the host reports it.
    Py_ssize_t n_matched = 0;
    for (int i = static_cast<int>(n_positional); i < n_params; ++i) {
        for (Py_ssize_t k = 0; k < n_kw; ++k) {
            if (PyUnicode_CompareWithASCIIString(PyTuple_GetItem(kwnames, k), spec.params[i]) == 0) {
                // The value of keyword k sits at args[nargs + k].
                values_[i] = args[nargs + k];
                ++n_matched;
                break;
            }
        }
        // values_ starts zeroed, so a null slot means the parameter was given neither by position
        // nor by keyword.
        if (!values_[i] && i < spec.n_required) count_error(spec, n_positional);
    }
    // When every keyword found a parameter that position had not filled, there is nothing left to
    // check.
    if (n_matched == n_kw) return;
    // At least one keyword went unused: either it names no parameter, or its parameter was already
    // filled by position. For example, f(a, b) called as f(1, a=2) finds `a` at index 0, which is
    // below n_positional 1, so the error is "multiple values".
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
        PyObject *key = PyTuple_GetItem(kwnames, k);
        const int i = find_param(spec, key);
        if (i < 0)
            raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name, key);
        if (i < n_positional)
            raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", spec.name, key);
    }
}

void Call::wrong_type(int i, const char *expected) const {
    const std::string got = host_type_name(values_[i]);
    raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
          spec_.params[i], expected, got.c_str());
}

nb::str Call::text(int i) const {
    // The check is exact, so a subclass of str is reported as the wrong type.
    if (!PyUnicode_CheckExact(values_[i])) wrong_type(i, "str");
    return nb::borrow<nb::str>(values_[i]);
}

std::string Call::utf8(int i) const {
    nb::str s = text(i);
    Py_ssize_t size = 0;
    // Lone surrogates make the encoding fail, and raise_pending raises the host's pending error.
    // Passing the size keeps any embedded NUL characters in the result.
    const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) raise_pending();
    return std::string(data, static_cast<size_t>(size));
}

int64_t Call::integer(int i) const {
    if (!is_number(values_[i])) wrong_type(i, "int");
    return number_to_int64(values_[i], spec_.params[i]);
}

// A missing argument and an explicit None both give nullopt.
std::optional<int64_t> Call::optional_integer(int i) const {
    if (!given(i) || values_[i] == Py_None) return std::nullopt;
    return integer(i);
}

Py_ssize_t Call::clamped_index(int i) const {
    if (!is_number(values_[i])) wrong_type(i, "int");
    // Truncates as int() does, for example 2.9 becomes 2. The null exception argument below makes
    // PyNumber_AsSsize_t clamp an out-of-range value, so 10**30 becomes the largest Py_ssize_t
    // instead of raising.
    nb::object as_int = nb::steal(PyNumber_Long(values_[i]));
    if (!as_int) raise_pending();
    const Py_ssize_t v = PyNumber_AsSsize_t(as_int.ptr(), nullptr);
    if (v == -1 && PyErr_Occurred()) raise_pending();
    return v;
}

double Call::real(int i) const {
    // A complex value passes is_number but has no float value, so it is reported here as the wrong
    // type.
    if (!is_number(values_[i]) || PyComplex_Check(values_[i])) wrong_type(i, "float");
    return number_to_double(values_[i], spec_.params[i]);
}

nb::list Call::list(int i) const {
    if (!PyList_CheckExact(values_[i])) wrong_type(i, "list");
    return nb::borrow<nb::list>(values_[i]);
}

nb::handle Call::optional_list(int i) const {
    // An empty handle stands for a missing argument or None; the caller must test it before use.
    if (!given(i) || values_[i] == Py_None) return nb::handle();
    return list(i);
}

nb::dict Call::dict(int i) const {
    if (!PyDict_CheckExact(values_[i])) wrong_type(i, "dict");
    return nb::borrow<nb::dict>(values_[i]);
}

nb::handle Call::optional_dict(int i) const {
    if (!given(i) || values_[i] == Py_None) return nb::handle();
    return dict(i);
}

// `fallback` is used only when the argument was not given; a given None is judged by its own truth
// value.
bool Call::truth(int i, bool fallback) const {
    return given(i) ? truthy(values_[i]) : fallback;
}

}  // namespace velmora::bind
