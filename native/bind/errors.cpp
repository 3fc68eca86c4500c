// Raising host exceptions from C++ and translating C++ failures at the boundary.
#include "bind/errors.h"

#include <cerrno>
#include <cstdarg>
#include <new>
#include <stdexcept>

namespace velmora::bind {

void raise(PyObject *type, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    PyErr_FormatV(type, format, ap);
    va_end(ap);
    // PyErr_FormatV only sets the pending error. Throwing python_error takes that error with it,
    // so every C++ frame unwinds to invoke or another nanobind boundary, where the error is
    // restored.
    throw nb::python_error();
}

void raise_pending() {
    // A C API call can fail without setting an error. Without this guard, python_error would be
    // built with nothing pending, so a SystemError with the host's own wording takes its place.
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

void raise_error(nb::handle exception) {
    // The type comes from the object itself, so the caught instance is raised as it is rather than
    // re-created from its type.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    throw nb::python_error();
}

void raise_struct_error(const char *format, ...) {
    // struct.error is looked up through the import system on each call. An import failure throws
    // here, before va_start runs.
    nb::object error = nb::module_::import_("struct").attr("error");
    va_list ap;
    va_start(ap, format);
    PyErr_FormatV(error.ptr(), format, ap);
    va_end(ap);
    throw nb::python_error();
}

void raise_os_error(int err, const std::string &filename) {
    // PyErr_SetFromErrnoWithFilename reads errno, so it is set first. The host then picks the
    // OSError subclass; for example, ENOENT gives FileNotFoundError with the filename attached.
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename.c_str());
    raise_pending();
}

void translate_current_exception() {
    try {
        // Rethrowing the exception in flight lets the catch clauses below sort it by type. Outside
        // a catch block, this throw calls std::terminate.
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        // Any builtin_exception kind not listed below is reported as RuntimeError.
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::length_error &e) {
        // Containers throw length_error when asked to grow past max_size, so it is reported as
        // MemoryError. It must come before std::exception, which would otherwise catch it first.
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace velmora::bind
