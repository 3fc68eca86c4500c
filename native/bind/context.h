// Runs native code inside a host context manager, as the host's `with` statement does.
#pragma once
#include <nanobind/nanobind.h>

#include <utility>

#include "bind/errors.h"
#include "bind/host.h"

namespace velmora::bind {
namespace nb = nanobind;

// Enters `manager`, runs body(entered value) and exits on every way out: an exception
// from the body is passed to __exit__ and rethrown, unless __exit__ suppresses it, in
// which case the result is a null object.
template <typename Body>
nb::object with_context(nb::handle manager, Body &&body) {
    nb::handle type = nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(manager.ptr())));
    nb::object exit = type.attr("__exit__");
    nb::object entered = type.attr("__enter__")(manager);
    nb::object result;
    try {
        result = std::forward<Body>(body)(nb::handle(entered));
    } catch (nb::python_error &e) {
        nb::object traceback = e.traceback();
        nb::object suppressed = exit(manager, e.type(), e.value(), traceback ? traceback : nb::none());
        if (!truthy(suppressed)) throw;
        return nb::object();
    }
    exit(manager, nb::none(), nb::none(), nb::none());
    return result;
}

}  // namespace velmora::bind
