// Native functions, methods and properties with host-style argument binding.
//
// A function is declared once as a constexpr Spec; def<spec>() turns it into a builtin
// function of the module, method<spec>() into a descriptor that binds to instances the
// way the host's own methods do.
#pragma once
#include <nanobind/nanobind.h>

#include "bind/args.h"
#include "bind/errors.h"

namespace velmora::bind {

// Runs spec.impl on one call; returns a new reference, or null with the error set.
PyObject *invoke(const Spec &spec, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                 PyObject *kwnames);

template <const Spec &S>
PyObject *entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return invoke(S, self, args, nargs, kwnames);
}

template <const Spec &S>
PyMethodDef *method_def() {
    static PyMethodDef def{S.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<S>)),
                           METH_FASTCALL | METH_KEYWORDS, S.doc};
    return &def;
}

// A module-level builtin function, added to `module` under spec.name.
nb::object make_function(PyMethodDef *def, nb::handle module);
// A method descriptor for a class namespace.
nb::object make_method(PyMethodDef *def, const char *module_name);

template <const Spec &S>
nb::object def(nb::module_ &module) {
    static_assert(!S.method, "module functions take no instance");
    nb::object f = make_function(method_def<S>(), module);
    module.attr(S.name) = f;
    return f;
}

template <const Spec &S>
nb::object method(const char *module_name) {
    static_assert(S.method, "methods take the instance first");
    return make_method(method_def<S>(), module_name);
}

// A read-only property whose getter is the one-parameter method S.
template <const Spec &S>
nb::object property(nb::handle module) {
    nb::object getter = make_function(method_def<S>(), module);
    nb::object prop = nb::module_::import_("builtins").attr("property")(getter);
    return prop;
}

}  // namespace velmora::bind
