// What the modules reach in the host: its import system, sys.stdout, file-system paths.
#include "bind/host.h"

#include "bind/errors.h"

namespace velmora::bind {

nb::object import_module(const char *name) {
    nb::object module = nb::steal(PyImport_ImportModule(name));
    if (!module) raise_pending();
    return module;
}

nb::object import_from(const char *module, const char *name) {
    nb::object fromlist = nb::make_tuple(name);
    // A non-empty fromlist makes the call return the named module itself rather than its top-level
    // package, so "a.b" yields a.b. Level 0 makes the import absolute.
    nb::object mod = nb::steal(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    if (!mod) raise_pending();
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return nb::steal(value);
    // Only a missing attribute turns into ImportError. Any other error raised by the attribute
    // lookup propagates unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
    PyErr_Clear();
    // The message follows the host's own from-import wording. raise never returns, so no return
    // statement follows.
    raise(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
}

nb::object optional_import(const char *module, const char *name) {
    try {
        return name ? import_from(module, name) : import_module(module);
    } catch (nb::python_error &e) {
        // Subclasses such as ModuleNotFoundError also match. The empty object returned tells the
        // caller the package is absent.
        if (e.matches(PyExc_ImportError)) return nb::object();
        throw;
    }
}

nb::str utf8_text(std::string_view bytes) {
    const auto size = static_cast<Py_ssize_t>(bytes.size());
    // checked throws UnicodeDecodeError on invalid UTF-8. Its temporary owns the new reference,
    // and borrow adds the one the result keeps.
    return nb::borrow<nb::str>(checked(PyUnicode_FromStringAndSize(bytes.data(), size)));
}

void write_stdout(std::string_view text) {
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    // When stdout is missing or None, the text is dropped without an error.
    if (!out || out == Py_None) return;
    nb::borrow(out).attr("write")(utf8_text(text));
}

std::string fs_path(nb::handle path) {
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!encoded) raise_pending();
    char *data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded.ptr(), &data, &size) < 0) raise_pending();
    // The size is passed explicitly, so embedded null bytes stay in the returned string.
    return std::string(data, static_cast<size_t>(size));
}

bool truthy(nb::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0) raise_pending();
    return t != 0;
}

nb::str text_of(nb::handle value) {
    PyObject *s = PyObject_Str(value.ptr());
    if (!s) raise_pending();
    return nb::steal<nb::str>(s);
}

std::string to_text(nb::handle value) {
    nb::object s = nb::steal(PyObject_Str(value.ptr()));
    if (!s) raise_pending();
    Py_ssize_t size = 0;
    // UTF-8 encoding fails for lone surrogates, so such a str raises UnicodeEncodeError instead of
    // returning text.
    const char *data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
    if (!data) raise_pending();
    return std::string(data, static_cast<size_t>(size));
}

std::string format(nb::handle value, const char *spec) {
    // The temporary nb::str(spec) lives until the end of the full expression, past the
    // PyObject_Format call that reads it.
    nb::object s = nb::steal(PyObject_Format(value.ptr(), nb::str(spec).ptr()));
    if (!s) raise_pending();
    return to_text(s);
}

}  // namespace velmora::bind
