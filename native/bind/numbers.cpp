// Numbers read out of host lists for native computation, with errors naming the entry.
#include "bind/numbers.h"

#include <string>

#include "bind/args.h"
#include "bind/errors.h"

namespace velmora::bind {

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

}  // namespace velmora::bind
