// Native functions and methods made from one declaration: the implementation receives its
// arguments already bound and converted to its own parameter types.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bind/convert.h"
#include "bind/errors.h"
#include "bind/signature.h"

namespace velmora::bind {

template <typename F>
struct ImplTraits;
template <typename... Params>
struct ImplTraits<nb::object (*)(Params...)> {
    static constexpr int arity = sizeof...(Params);
    using Values = std::tuple<std::decay_t<Params>...>;
};

// The host-facing entry of one implementation: binds, converts, calls, and turns C++
// failures into host exceptions at the boundary.
template <auto Impl>
struct Entry {
    using Traits = ImplTraits<decltype(Impl)>;
    static inline Declaration *declaration = nullptr;

    template <size_t... I>
    static nb::object call(PyObject *const *values, std::index_sequence<I...>) {
        // Braced initialisation converts left to right, so the first bad argument is the one reported.
        typename Traits::Values converted{
            Convert<std::tuple_element_t<I, typename Traits::Values>>::from(values[I], *declaration, int(I))...};
        return std::apply(Impl, std::move(converted));
    }

    static PyObject *run(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
        try {
            PyObject *values[kMaxParams > Traits::arity ? kMaxParams : Traits::arity];
            nb::object extra_keywords;
            declaration->bind(self, args, PyVectorcall_NARGS(nargs), kwnames, values, extra_keywords);
            return call(values, std::make_index_sequence<Traits::arity>()).release().ptr();
        } catch (...) {
            translate_current_exception();
            return nullptr;
        }
    }

    // Made once per implementation and kept: a module imported again (after its entry in
    // sys.modules was dropped) runs the same declarations, which find it made.
    static Declaration &declare(const char *name, std::string qualname, const char *doc, bool method,
                                std::vector<Arg> args) {
        if (declaration) return *declaration;
        if (static_cast<int>(args.size()) + (method ? 1 : 0) != Traits::arity)
            raise(PyExc_TypeError, "%s: the declaration and the implementation differ in parameters", name);
        declaration = new Declaration(name, std::move(qualname), doc, method, std::move(args));
        declaration->def()->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run));
        return *declaration;
    }
};

// A builtin function of the module named `module_name` (not added to any namespace).
nb::object make_function(Declaration &declaration, nb::handle module_name);
// A method descriptor for a class namespace: instances see a bound builtin method, the
// class sees a callable taking the instance first; both carry the text signature.
nb::object make_method(Declaration &declaration, nb::handle module_name);
// A read-only property whose getter is the method descriptor of a one-parameter method.
nb::object make_property(Declaration &declaration, nb::handle module_name);

}  // namespace velmora::bind
