// Raising host exceptions from C++ and translating C++ failures at the boundary.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <type_traits>

namespace velmora::bind {
namespace nb = nanobind;

// Sets a host exception with a printf-style message (PyErr_Format rules) and throws
// nb::python_error so the C++ stack unwinds to the call boundary.
[[noreturn]] void raise(PyObject *type, const char *format, ...);

// Throws the pending host exception; use after a failed C API call.
[[noreturn]] void raise_pending();

// Raises an exception object caught earlier (on another thread, say), with its traceback.
[[noreturn]] void raise_error(nb::handle exception);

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

// Runs body(); when it raises an ordinary error (an Exception: not KeyboardInterrupt,
// SystemExit or a C++ failure) the result is `neutral` instead: a value, or a callable
// given the error. For probes whose failures are results (an empty list, a default figure).
template <typename Body, typename Neutral>
auto neutral_on_error(Body &&body, Neutral &&neutral) -> decltype(body()) {
    try {
        return body();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Host objects are callable too: they are values here, never called.
        if constexpr (std::is_base_of_v<nb::handle, std::decay_t<Neutral>>)
            return neutral;
        else if constexpr (std::is_invocable_v<Neutral, const nb::python_error &>)
            return neutral(static_cast<const nb::python_error &>(e));
        else if constexpr (!std::is_void_v<decltype(body())>)
            return neutral;
    }
}

}  // namespace velmora::bind
