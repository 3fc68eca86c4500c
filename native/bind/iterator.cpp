// Lazy native iterators that behave like host generators.
#include "bind/iterator.h"

#include "bind/errors.h"

namespace velmora::bind {

namespace {

struct Iterator {
    PyObject_HEAD
    Source *source;
    bool running;  // inside source->next(): host code it calls may reach this iterator again
};

// As a host generator answers a call that comes back into it while it runs; the source
// must not be advanced or freed under its own feet.
bool refuse_if_running(const Iterator *it) {
    if (!it->running) return false;
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return true;
}

void iterator_dealloc(PyObject *self) {
    auto *it = reinterpret_cast<Iterator *>(self);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    delete it->source;
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(type);
}

int iterator_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *it = reinterpret_cast<Iterator *>(self);
    Py_VISIT(Py_TYPE(self));
    return it->source ? it->source->traverse(visit, arg) : 0;
}

// Breaks a cycle the collector found: the iterator ends, as a collected generator does.
// (Never called while it runs: the running step's caller holds it.)
int iterator_clear(PyObject *self) {
    auto *it = reinterpret_cast<Iterator *>(self);
    Source *source = it->source;
    it->source = nullptr;
    delete source;
    return 0;
}

PyObject *iterator_self(PyObject *self) { return Py_NewRef(self); }

PyObject *iterator_next(PyObject *self) {
    auto *it = reinterpret_cast<Iterator *>(self);
    if (refuse_if_running(it) || !it->source) return nullptr;
    it->running = true;
    try {
        std::optional<nb::object> item = it->source->next();
        it->running = false;
        if (item) return item->release().ptr();
    } catch (...) {
        it->running = false;
        translate_current_exception();
    }
    // Exhausted or failed: like a generator, it stays finished.
    delete it->source;
    it->source = nullptr;
    return nullptr;
}

PyObject *iterator_close(PyObject *self, PyObject *) {
    auto *it = reinterpret_cast<Iterator *>(self);
    if (refuse_if_running(it)) return nullptr;
    delete it->source;
    it->source = nullptr;
    Py_RETURN_NONE;
}

PyMethodDef iterator_methods[] = {
    {"close", iterator_close, METH_NOARGS, "Stop the iteration and release what it holds."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot iterator_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(iterator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(iterator_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(iterator_clear)},
    {Py_tp_iter, reinterpret_cast<void *>(iterator_self)},
    {Py_tp_iternext, reinterpret_cast<void *>(iterator_next)},
    {Py_tp_methods, iterator_methods},
    {0, nullptr},
};

PyType_Spec iterator_spec{"velmora.stream", sizeof(Iterator), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                          iterator_slots};

PyTypeObject *iterator_type() {
    static PyTypeObject *type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&iterator_spec));
    if (!type) raise_pending();
    return type;
}

}  // namespace

std::optional<nb::object> next_item(nb::handle iterator) {
    PyObject *item = PyIter_Next(iterator.ptr());
    if (item) return nb::steal(item);
    if (PyErr_Occurred()) raise_pending();
    return std::nullopt;
}

nb::object make_iterator(std::unique_ptr<Source> source) {
    PyTypeObject *type = iterator_type();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject *obj = alloc(type, 0);
    if (!obj) raise_pending();
    reinterpret_cast<Iterator *>(obj)->source = source.release();
    reinterpret_cast<Iterator *>(obj)->running = false;
    return nb::steal(obj);
}

}  // namespace velmora::bind
