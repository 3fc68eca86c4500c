// Typed conversions of host values, with errors naming the parameter.
#include "bind/convert.h"

#include "bind/errors.h"
#include "bind/host.h"

namespace velmora::bind {

// A number is any object the host's number protocol accepts, with str always excluded.
bool is_number(nb::handle value) { return PyNumber_Check(value.ptr()) && !PyUnicode_Check(value.ptr()); }

std::string host_type_name(nb::handle obj) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    // PyType_GetName returns a new reference, so steal takes ownership of it.
    nb::object name = nb::steal(PyType_GetName(type));
    if (!name) raise_pending();
    std::string text = nb::cast<std::string>(name);
    // The host's messages use the type's C-level name, which for static types defined in
    // C outside builtins carries the module (collections.OrderedDict). That name is out of
    // reach for heap types in the stable ABI; their plain name is used.
    if (!(PyType_GetFlags(type) & Py_TPFLAGS_HEAPTYPE)) {
        // A prefix is added only when __module__ is a str other than "builtins". For example,
        // OrderedDict becomes "collections.OrderedDict" while int stays "int".
        nb::object module = nb::borrow(reinterpret_cast<PyObject *>(type)).attr("__module__");
        if (nb::isinstance<nb::str>(module)) {
            std::string prefix = nb::cast<std::string>(module);
            if (prefix != "builtins") text = prefix + "." + text;
        }
    }
    return text;
}

void wrong_type(const char *param, nb::handle value, const char *expected) {
    const std::string got = host_type_name(value);
    raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param, expected,
          got.c_str());
}

// int() truncates toward zero, so -2.7 becomes -2; a failed conversion raises the host's error.
nb::int_ to_int(nb::handle number) { return nb::borrow<nb::int_>(checked(PyNumber_Long(number.ptr()))); }

std::string utf8(nb::handle text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) raise_pending();
    return std::string(data, static_cast<size_t>(size));
}

int64_t number_to_int64(nb::handle value, const char *what) {
    if (PyLong_Check(value.ptr())) {
        // An int outside the 64-bit range makes PyLong_AsLongLong set OverflowError, which
        // raise_pending raises.
        const long long v = PyLong_AsLongLong(value.ptr());
        if (v == -1 && PyErr_Occurred()) raise_pending();
        return v;
    }
    if (!is_number(value))
        raise(PyExc_TypeError, "%s must be a number, not %s", what, host_type_name(value).c_str());
    // A non-int number goes through int() first, so 3.9 becomes 3 before the range check.
    nb::int_ as_int = to_int(value);
    const long long v = PyLong_AsLongLong(as_int.ptr());
    if (v == -1 && PyErr_Occurred()) raise_pending();
    return v;
}

double number_to_double(nb::handle value, const char *what) {
    // For a non-float number, PyFloat_AsDouble uses the value's float conversion. An int too large
    // for a double raises OverflowError.
    if (PyFloat_Check(value.ptr())) return PyFloat_AsDouble(value.ptr());
    if (!is_number(value))
        raise(PyExc_TypeError, "%s must be a number, not %s", what, host_type_name(value).c_str());
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) raise_pending();
    return v;
}

Py_ssize_t to_clamped_index(nb::handle number) {
    nb::int_ as_int = to_int(number);
    // The null exception argument clamps out-of-range values to the Py_ssize_t limits instead of
    // raising.
    const Py_ssize_t v = PyNumber_AsSsize_t(as_int.ptr(), nullptr);
    if (v == -1 && PyErr_Occurred()) raise_pending();
    return v;
}

Index Convert<Index>::from(PyObject *value, const Declaration &d, int i) {
    // The check runs before to_clamped_index, so a non-number is reported as the wrong type of the
    // named parameter rather than as a conversion failure.
    if (!is_number(value)) wrong_type(d, i, value, "int");
    return {to_clamped_index(value)};
}

// Any object is accepted and judged only by its truth value.
bool Convert<bool>::from(PyObject *value, const Declaration &, int) { return truthy(value); }

nb::str expect_str(nb::handle value) {
    // PyUnicode_Check also accepts subclasses of str, unlike the exact check that parameters get.
    if (!PyUnicode_Check(value.ptr()))
        raise(PyExc_TypeError, "Expected %s, got %.200s", "str", host_type_name(value).c_str());
    return nb::borrow<nb::str>(value);
}

nb::int_ expect_int(nb::handle value) {
    // An int or int subclass is returned unchanged; any other number is converted with int().
    if (PyLong_Check(value.ptr())) return nb::borrow<nb::int_>(value);
    if (!is_number(value))
        raise(PyExc_TypeError, "Expected %s, got %.200s", "int", host_type_name(value).c_str());
    return to_int(value);
}

}  // namespace velmora::bind
