// Native functions, methods and properties with host-style argument binding.
#include "bind/functions.h"

#include <vector>

namespace velmora::bind {

PyObject *invoke(const Spec &spec, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                 PyObject *kwnames) {
    try {
        // Vectorcall may OR PY_VECTORCALL_ARGUMENTS_OFFSET into nargs, and PyVectorcall_NARGS
        // strips that flag. self is passed on only when spec.method is set; module functions give
        // Call a null instance.
        Call call(spec, spec.method ? self : nullptr, args, PyVectorcall_NARGS(nargs), kwnames);
        // release hands the result's reference to the interpreter, which expects a new reference
        // from a C function.
        return spec.impl(call).release().ptr();
    } catch (...) {
        // Every C++ exception, including python_error thrown by raise, becomes a pending host
        // error here, and null reports the failure. No exception may cross into the interpreter's
        // C frames.
        translate_current_exception();
        return nullptr;
    }
}

nb::object make_function(PyMethodDef *def, nb::handle module) {
    // For a module object, its __name__ becomes the function's __module__. Any other handle is
    // used as the module name directly.
    nb::object name = nb::borrow(PyModule_Check(module.ptr()) ? nb::handle(module.attr("__name__")) : module);
    // A null self here means entry receives null self when the function is called.
    nb::object f = nb::steal(PyCFunction_NewEx(def, nullptr, name.ptr()));
    if (!f) raise_pending();
    return f;
}

namespace {

// A descriptor holding a method definition; instances see a bound builtin method.
struct MethodDescriptor {
    PyObject_HEAD
    PyMethodDef *def;
    // An owned reference, released in descriptor_dealloc. Each bound method built in
    // descriptor_get gets it as its __module__. def is borrowed and not owned.
    PyObject *module_name;
};

void descriptor_dealloc(PyObject *self) {
    auto *d = reinterpret_cast<MethodDescriptor *>(self);
    PyTypeObject *type = Py_TYPE(self);
    Py_XDECREF(d->module_name);
    // This is a heap type, so memory is freed through its tp_free slot and then the reference each
    // instance holds on its type is dropped.
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(type);
}

PyObject *descriptor_get(PyObject *self, PyObject *instance, PyObject *) {
    auto *d = reinterpret_cast<MethodDescriptor *>(self);
    // When the descriptor is looked up on the class itself (instance null or None), it returns
    // itself. Calls through the class then go through descriptor_call.
    if (!instance || instance == Py_None) return Py_NewRef(self);
    // Each access from an instance builds a new builtin method with the instance as self, and
    // entry later receives that instance as its self.
    return PyCFunction_NewEx(d->def, instance, d->module_name);
}

// Called through the class: the instance is the first positional argument.
PyObject *descriptor_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    auto *d = reinterpret_cast<MethodDescriptor *>(self);
    const Py_ssize_t n = PyTuple_Size(args);
    const Py_ssize_t n_kw = kwargs ? PyDict_Size(kwargs) : 0;
    std::vector<PyObject *> stack;
    stack.reserve(static_cast<size_t>(n + n_kw));
    // Index 0 is the instance, so it is skipped. The stack follows the vectorcall layout: the
    // remaining positionals, then keyword values in kwnames order.
    for (Py_ssize_t i = 1; i < n; ++i) stack.push_back(PyTuple_GetItem(args, i));
    PyObject *kwnames = nullptr;
    if (n_kw) {
        kwnames = PyTuple_New(n_kw);
        if (!kwnames) return nullptr;
        PyObject *key, *value;
        Py_ssize_t pos = 0, k = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            // PyTuple_SetItem steals a reference, so the key gets a new one. Values stay borrowed
            // from kwargs for the length of the call.
            PyTuple_SetItem(kwnames, k++, Py_NewRef(key));
            stack.push_back(value);
        }
    }
    // Without positional arguments there is no instance, and the call reports the missing one.
    PyObject *instance = n ? PyTuple_GetItem(args, 0) : nullptr;
    using Fast = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
    // method_def registers ml_meth with METH_FASTCALL | METH_KEYWORDS, so its real signature is
    // the fastcall one. The cast goes through a plain function-pointer type first.
    auto fn = reinterpret_cast<Fast>(reinterpret_cast<void (*)()>(d->def->ml_meth));
    // For example, Class.m(obj, 1, k=2) gives n 2, a stack of [1, 2], nargs 1 and kwnames ('k',).
    PyObject *result = fn(instance, stack.data(), instance ? n - 1 : 0, kwnames);
    Py_XDECREF(kwnames);
    return result;
}

PyObject *descriptor_name(PyObject *self, void *) {
    return PyUnicode_FromString(reinterpret_cast<MethodDescriptor *>(self)->def->ml_name);
}

PyObject *descriptor_doc(PyObject *self, void *) {
    const char *doc = reinterpret_cast<MethodDescriptor *>(self)->def->ml_doc;
    if (!doc) Py_RETURN_NONE;
    return PyUnicode_FromString(doc);
}

PyGetSetDef descriptor_getset[] = {
    {"__name__", descriptor_name, nullptr, nullptr, nullptr},
    {"__doc__", descriptor_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot descriptor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(descriptor_dealloc)},
    {Py_tp_descr_get, reinterpret_cast<void *>(descriptor_get)},
    {Py_tp_call, reinterpret_cast<void *>(descriptor_call)},
    {Py_tp_getset, descriptor_getset},
    {0, nullptr},
};

PyType_Spec descriptor_spec{"velmora.method_descriptor", sizeof(MethodDescriptor), 0,
                            Py_TPFLAGS_DEFAULT, descriptor_slots};

PyTypeObject *descriptor_type() {
    // The type is created on first use; initialising a function-local static is thread-safe in
    // C++. If creation fails, the static stays null and every later call raises again.
    static PyTypeObject *type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&descriptor_spec));
    if (!type) raise_pending();
    return type;
}

}  // namespace

nb::object make_method(PyMethodDef *def, const char *module_name) {
    PyTypeObject *type = descriptor_type();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject *obj = alloc(type, 0);
    if (!obj) raise_pending();
    auto *d = reinterpret_cast<MethodDescriptor *>(obj);
    // def is borrowed. method_def keeps it in a static, so it outlives every descriptor.
    d->def = def;
    d->module_name = PyUnicode_FromString(module_name);
    if (!d->module_name) {
        // descriptor_dealloc releases module_name with Py_XDECREF, which accepts the null left
        // here.
        Py_DECREF(obj);
        raise_pending();
    }
    return nb::steal(obj);
}

}  // namespace velmora::bind
