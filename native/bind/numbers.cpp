// Numbers read out of host values and lists for native computation, with errors naming the entry.
#include "bind/numbers.h"

#include <cstring>
#include <string>

#include "bind/errors.h"

namespace velmora::bind {

namespace {

// The host's list and float objects keep their items and value right after the object
// header. Reading them there skips two calls per entry, which is most of the cost of
// turning long float lists into doubles; the layout is confirmed once on live objects,
// and the calls remain the way if it does not hold.
double *float_value(PyObject *f) { return reinterpret_cast<double *>(reinterpret_cast<char *>(f) + sizeof(PyObject)); }
PyObject **list_items(PyObject *l) {
    PyObject **items;
    std::memcpy(&items, reinterpret_cast<char *>(l) + sizeof(PyVarObject), sizeof items);
    return items;
}

bool layout_confirmed() {
    static const bool confirmed = [] {
        nb::object a = nb::steal(PyFloat_FromDouble(0.1));
        nb::object b = nb::steal(PyFloat_FromDouble(-2.5e300));
        if (!a || !b) {
            PyErr_Clear();
            return false;
        }
        if (*float_value(a.ptr()) != 0.1 || *float_value(b.ptr()) != -2.5e300) return false;
        nb::object list = nb::steal(PyList_New(0));
        if (!list || PyList_Append(list.ptr(), a.ptr()) < 0 || PyList_Append(list.ptr(), b.ptr()) < 0) {
            PyErr_Clear();
            return false;
        }
        PyObject **items = list_items(list.ptr());
        return Py_SIZE(list.ptr()) == 2 && items && items[0] == a.ptr() && items[1] == b.ptr();
    }();
    return confirmed;
}

}  // namespace

nb::list snapshot(nb::handle list) {
    PyObject *copy = PyList_GetSlice(list.ptr(), 0, PY_SSIZE_T_MAX);
    if (!copy) raise_pending();
    return nb::steal<nb::list>(copy);
}

double number_at(nb::handle item, const char *name, Py_ssize_t index) {
    if (PyFloat_CheckExact(item.ptr())) return PyFloat_AsDouble(item.ptr());
    if (PyLong_Check(item.ptr())) {
        const double v = PyLong_AsDouble(item.ptr());  // bools included
        if (v == -1.0 && PyErr_Occurred()) raise_pending();
        return v;
    }
    const std::string what = std::string(name) + "[" + std::to_string(index) + "]";
    return number_to_double(item, what.c_str());
}

double int_as_double(nb::handle value) {
    const double v = PyLong_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) raise_pending();
    return v;
}

bool read_floats(nb::handle list, Py_ssize_t begin, Py_ssize_t end, double *out) {
    if (end > begin && layout_confirmed()) {
        PyObject *const *items = list_items(list.ptr());
        for (Py_ssize_t i = begin; i < end; ++i) {
            if (!PyFloat_CheckExact(items[i])) return false;
            out[i - begin] = *float_value(items[i]);
        }
        return true;
    }
    for (Py_ssize_t i = begin; i < end; ++i) {
        PyObject *item = PyList_GetItem(list.ptr(), i);
        if (!PyFloat_CheckExact(item)) return false;
        out[i - begin] = PyFloat_AsDouble(item);
    }
    return true;
}

}  // namespace velmora::bind
