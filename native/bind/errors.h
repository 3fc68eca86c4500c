// Raising host exceptions from C++ and translating C++ failures at the boundary.
#pragma once
#include <nanobind/nanobind.h>

#include <string>

namespace velmora::bind {
namespace nb = nanobind;

// Sets a host exception with a printf-style message (PyErr_Format rules) and throws
// nb::python_error so the C++ stack unwinds to the call boundary.
[[noreturn]] void raise(PyObject *type, const char *format, ...);

// Throws the pending host exception; use after a failed C API call.
[[noreturn]] void raise_pending();

// Owns the new reference a C API call returned; a null result throws the pending exception.
inline nb::object checked(PyObject *new_reference) {
    if (!new_reference) raise_pending();
    return nb::steal(new_reference);
}

// Converts the exception in flight into a pending host exception. Call only from a catch block.
void translate_current_exception();

// The host's struct.error, which short binary reads raise.
[[noreturn]] void raise_struct_error(const char *format, ...);

// Raises the host's OSError subclass for `err` (FileNotFoundError, PermissionError, ...).
[[noreturn]] void raise_os_error(int err, const std::string &filename);

}  // namespace velmora::bind
