// Terminal reports built from host texts and written to sys.stdout in one piece.
#include "bind/report.h"

#include "bind/errors.h"
#include "core/terminal_text.h"

namespace velmora::bind {

namespace {
void append(nb::list &pieces, PyObject *text) {
    if (!text) raise_pending();
    nb::object owned = nb::steal(text);
    if (PyList_Append(pieces.ptr(), owned.ptr()) < 0) raise_pending();
}

// `text` (a new reference, or null after a failure) with its control characters escaped.
// Lone surrogates pass through UTF-8 and back unchanged.
PyObject *escaped(PyObject *text) {
    if (!text) return nullptr;
    nb::object owned = nb::steal(text);
    nb::object utf8 = nb::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
    if (!utf8) return nullptr;
    const std::string_view bytes(PyBytes_AsString(utf8.ptr()), static_cast<size_t>(PyBytes_Size(utf8.ptr())));
    const std::string safe = core::escape_controls(bytes);
    if (safe.size() == bytes.size()) return owned.release().ptr();  // nothing to escape
    return PyUnicode_DecodeUTF8(safe.data(), static_cast<Py_ssize_t>(safe.size()), "surrogatepass");
}
}  // namespace

Report &Report::operator<<(const char *text) {
    append(pieces_, PyUnicode_FromString(text));
    return *this;
}

Report &Report::text_of(nb::handle value) {
    append(pieces_, escaped(PyObject_Str(value.ptr())));
    return *this;
}

Report &Report::formatted(nb::handle value, const char *spec) {
    nb::object format_spec = nb::steal(PyUnicode_FromString(spec));
    if (!format_spec) raise_pending();
    append(pieces_, escaped(PyObject_Format(value.ptr(), format_spec.ptr())));
    return *this;
}

void Report::write() const {
    PyObject *out = PySys_GetObject("stdout");  // borrowed
    if (!out || out == Py_None) return;
    nb::object empty = nb::steal(PyUnicode_FromString(""));
    if (!empty) raise_pending();
    nb::object text = nb::steal(PyUnicode_Join(empty.ptr(), pieces_.ptr()));
    if (!text) raise_pending();
    nb::borrow(out).attr("write")(text);
}

}  // namespace velmora::bind
