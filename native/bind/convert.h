// Typed conversions of host values: the parameter types a native implementation may take,
// each converted the way the host's own functions convert it, with errors naming the parameter.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <string>

#include "bind/signature.h"

namespace velmora::bind {
namespace nb = nanobind;

// The host's type name of an object ("int", "NoneType", "collections.OrderedDict", ...).
std::string host_type_name(nb::handle obj);

// "Argument '<param>' has incorrect type (expected <expected>, got <type of value>)"; the
// first form for a parameter converted later than the call's binding.
[[noreturn]] void wrong_type(const char *param, nb::handle value, const char *expected);
[[noreturn]] inline void wrong_type(const Declaration &declaration, int i, nb::handle value, const char *expected) {
    wrong_type(declaration.param(i), value, expected);
}

// Checks a declared text or integer result: "Expected %s, got %.200s".
nb::str expect_str(nb::handle value);
nb::int_ expect_int(nb::handle value);

// Any number (not str) as the host's number protocol sees it.
bool is_number(nb::handle value);
// The host's int() of a number, as a host int of any size.
nb::int_ to_int(nb::handle number);
// The host's int() of a number, clamped to the index range as slices clamp it.
Py_ssize_t to_clamped_index(nb::handle number);

// Number conversions shared by the parameter conversions and by code that reads numbers
// out of host containers; `what` names the value in the error message.
int64_t number_to_int64(nb::handle value, const char *what);
double number_to_double(nb::handle value, const char *what);

// The UTF-8 of a host str (the host's UnicodeEncodeError for lone surrogates).
std::string utf8(nb::handle text);

// A count taken the way slices take it: any number, truncated, clamped to the index range.
struct Index {
    Py_ssize_t value;
};

// Convert<T>::from(value, declaration, i) turns argument i into the implementation's
// parameter type T. The types an implementation may take:
//   nb::handle / nb::object  any object, as given
//   nb::str / std::string    exactly str (std::string: its UTF-8)
//   int64_t                  any number, truncated
//   nb::int_                 any number, truncated, as a host int of any size
//   std::optional<int64_t>   None, or any number truncated
//   Index                    any number, truncated and clamped (slice counts)
//   double                   any number
//   bool                     any object, for its truth value
//   nb::list / nb::dict      exactly list / dict; std::optional<...> also takes None
//   Keywords                 the extra keyword arguments of a bind::kwargs(name) parameter
template <typename T>
struct Convert;

template <>
struct Convert<nb::handle> {
    static nb::handle from(PyObject *value, const Declaration &, int) { return value; }
};

template <>
struct Convert<nb::object> {
    static nb::object from(PyObject *value, const Declaration &, int) { return nb::borrow(value); }
};

template <>
struct Convert<nb::str> {
    static nb::str from(PyObject *value, const Declaration &d, int i) {
        if (!PyUnicode_CheckExact(value)) wrong_type(d, i, value, "str");
        return nb::borrow<nb::str>(value);
    }
};

template <>
struct Convert<std::string> {
    static std::string from(PyObject *value, const Declaration &d, int i) {
        return utf8(Convert<nb::str>::from(value, d, i));
    }
};

template <>
struct Convert<int64_t> {
    static int64_t from(PyObject *value, const Declaration &d, int i) {
        if (!is_number(value)) wrong_type(d, i, value, "int");
        return number_to_int64(value, d.param(i));
    }
};

template <>
struct Convert<nb::int_> {
    static nb::int_ from(PyObject *value, const Declaration &d, int i) {
        if (PyLong_CheckExact(value)) return nb::borrow<nb::int_>(value);
        if (!is_number(value)) wrong_type(d, i, value, "int");
        return to_int(value);
    }
};

template <>
struct Convert<Index> {
    static Index from(PyObject *value, const Declaration &d, int i);
};

template <>
struct Convert<double> {
    static double from(PyObject *value, const Declaration &d, int i) {
        if (!is_number(value) || PyComplex_Check(value)) wrong_type(d, i, value, "float");
        return number_to_double(value, d.param(i));
    }
};

template <>
struct Convert<bool> {
    static bool from(PyObject *value, const Declaration &, int);
};

template <>
struct Convert<nb::list> {
    static nb::list from(PyObject *value, const Declaration &d, int i) {
        if (!PyList_CheckExact(value)) wrong_type(d, i, value, "list");
        return nb::borrow<nb::list>(value);
    }
};

template <>
struct Convert<nb::dict> {
    static nb::dict from(PyObject *value, const Declaration &d, int i) {
        if (!PyDict_CheckExact(value)) wrong_type(d, i, value, "dict");
        return nb::borrow<nb::dict>(value);
    }
};

// The keyword arguments no other parameter takes, for a parameter declared bind::kwargs(name).
struct Keywords {
    nb::dict values;
};

template <>
struct Convert<Keywords> {
    static Keywords from(PyObject *value, const Declaration &, int) { return {nb::borrow<nb::dict>(value)}; }
};

template <typename T>
struct Convert<std::optional<T>> {
    static std::optional<T> from(PyObject *value, const Declaration &d, int i) {
        if (value == Py_None) return std::nullopt;
        return Convert<T>::from(value, d, i);
    }
};

}  // namespace velmora::bind
