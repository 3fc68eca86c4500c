// Lazy native iterators that behave like host generators.
#include "bind/iterator.h"

#include "bind/errors.h"

namespace velmora::bind {

namespace {

struct Iterator {
    PyObject_HEAD
    Source *source;
    bool running;  // inside source->next(): host code it calls may reach this iterator again
    bool started;  // an item was asked for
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
    it->started = true;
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

// Ends the iteration and releases the source; false (with the error set) while it runs.
bool finish(Iterator *it) {
    if (refuse_if_running(it)) return false;
    delete it->source;
    it->source = nullptr;
    return true;
}

PyObject *iterator_close(PyObject *self, PyObject *) {
    if (!finish(reinterpret_cast<Iterator *>(self))) return nullptr;
    Py_RETURN_NONE;
}

// The next item, as for a generator that ignores what is sent; StopIteration at the end.
PyObject *iterator_send(PyObject *self, PyObject *value) {
    auto *it = reinterpret_cast<Iterator *>(self);
    if (!it->started && value != Py_None && it->source) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    PyObject *item = iterator_next(self);
    if (!item && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return item;
}

// Raises the exception where the iteration stands: it ends there (nothing inside catches
// it), releasing what it holds, and the exception reaches the caller.
PyObject *iterator_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, nargs < 1 ? "throw expected at least 1 argument, got %zd"
                                                : "throw expected at most 3 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    PyObject *type = args[0], *value = nargs > 1 ? args[1] : Py_None, *traceback = nargs > 2 ? args[2] : Py_None;
    if (traceback != Py_None && !PyTraceBack_Check(traceback)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    nb::object exception;
    if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exception = nb::borrow(type);
    } else if (PyExceptionClass_Check(type)) {
        // As raise does: a value that is already an instance of the class is used as it is.
        if (PyObject_IsInstance(value, type) == 1) {
            exception = nb::borrow(value);
        } else {
            exception = nb::steal(value == Py_None ? PyObject_CallNoArgs(type)
                                  : PyTuple_Check(value) ? PyObject_CallObject(type, value)
                                                         : PyObject_CallFunctionObjArgs(type, value, nullptr));
            if (!exception) return nullptr;
            if (!PyExceptionInstance_Check(exception.ptr())) {
                nb::object name = nb::steal(PyType_GetName(Py_TYPE(exception.ptr())));
                if (name)
                    PyErr_Format(PyExc_TypeError,
                                 "calling %R should have returned an instance of BaseException, not %U", type,
                                 name.ptr());
                return nullptr;
            }
        }
    } else {
        nb::object name = nb::steal(PyType_GetName(Py_TYPE(type)));
        if (name)
            PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %U",
                         name.ptr());
        return nullptr;
    }
    if (traceback != Py_None && PyException_SetTraceback(exception.ptr(), traceback) < 0) return nullptr;
    if (!finish(reinterpret_cast<Iterator *>(self))) return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
    return nullptr;
}

PyMethodDef iterator_methods[] = {
    {"send", iterator_send, METH_O, "Return the next item (what is sent is not used), or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void *>(iterator_throw)), METH_FASTCALL,
     "Raise the exception at the point the iteration stands; the iteration ends."},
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

// The type, registered as a collections.abc.Generator (isinstance sees one, as a
// generator is what the iterators stand for).
PyTypeObject *make_iterator_type() {
    nb::object type = nb::steal(PyType_FromSpec(&iterator_spec));
    if (!type) raise_pending();
    nb::module_::import_("collections.abc").attr("Generator").attr("register")(type);
    return reinterpret_cast<PyTypeObject *>(type.release().ptr());
}

PyTypeObject *iterator_type() {
    static PyTypeObject *type = make_iterator_type();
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
    reinterpret_cast<Iterator *>(obj)->started = false;
    return nb::steal(obj);
}

}  // namespace velmora::bind
