// Native functions, method descriptors and properties made from one declaration.
#include "bind/callable.h"

#include <cstring>

#include "bind/host.h"

namespace velmora::bind {

// With a null self, the builtin takes `module_name` as its __module__ and receives no bound
// instance.
nb::object make_function(Declaration &declaration, nb::handle module_name) {
    return checked(PyCFunction_NewEx(declaration.def(), nullptr, module_name.ptr()));
}

namespace {

// A descriptor holding a declared method; instances see a bound builtin method.
struct MethodDescriptor {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Not owned by the descriptor. Entry::declare creates each declaration once with new and keeps
    // it.
    Declaration *declaration;
    // A strong reference, taken in make_method and released in descriptor_dealloc.
    PyObject *module_name;
};

MethodDescriptor *as_descriptor(PyObject *self) { return reinterpret_cast<MethodDescriptor *>(self); }

void descriptor_dealloc(PyObject *self) {
    // The type is read before the object is freed. An instance of a heap type holds a reference to
    // its type, so that reference is dropped last.
    PyTypeObject *type = Py_TYPE(self);
    Py_XDECREF(as_descriptor(self)->module_name);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(type);
}

// Read through the class, the descriptor returns itself. Read through an instance, it returns a
// builtin bound to that instance, and `run` then receives the instance as `self`.
PyObject *descriptor_get(PyObject *self, PyObject *instance, PyObject *) {
    MethodDescriptor *d = as_descriptor(self);
    if (!instance || instance == Py_None) return Py_NewRef(self);
    return PyCFunction_NewEx(d->declaration->def(), instance, d->module_name);
}

// Called through the class (or as a property's getter): the instance is the first
// positional argument; without one the call reports the missing instance.
PyObject *descriptor_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    // PyVectorcall_NARGS strips the offset flag from nargsf.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    using Fast = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
    // ml_meth holds Entry::run stored as a PyCFunction. Casting through a plain function pointer
    // converts it back to run's real four-argument signature.
    auto run = reinterpret_cast<Fast>(
        reinterpret_cast<void (*)()>(as_descriptor(self)->declaration->def()->ml_meth));
    if (nargs == 0) return run(nullptr, args, 0, kwnames);
    return run(args[0], args + 1, nargs - 1, kwnames);
}

// The part of the declaration's doc after the text signature, as the host splits it.
PyObject *descriptor_doc(PyObject *self, void *) {
    // The declaration's doc has the form "name(sig)\n--\n\nbody", and adding 6 skips the marker.
    // For example, "f(x)\n--\n\n" has an empty body and gives None.
    const char *doc = std::strstr(as_descriptor(self)->declaration->def()->ml_doc, ")\n--\n\n") + 6;
    if (!*doc) Py_RETURN_NONE;
    return PyUnicode_FromString(doc);
}

PyObject *descriptor_text_signature(PyObject *self, void *) {
    const char *doc = as_descriptor(self)->declaration->def()->ml_doc;
    const char *open = std::strchr(doc, '(');
    const char *close = std::strstr(doc, ")\n--\n\n");
    // Takes the text from the first '(' through the ')' that comes before the marker, so
    // "f(x)\n--\n\nText" gives "(x)".
    return PyUnicode_FromStringAndSize(open, close + 1 - open);
}

PyObject *descriptor_name(PyObject *self, void *) {
    return PyUnicode_FromString(as_descriptor(self)->declaration->name());
}

PyObject *descriptor_qualname(PyObject *self, void *) {
    const std::string &qualname = as_descriptor(self)->declaration->qualname();
    return PyUnicode_FromStringAndSize(qualname.data(), static_cast<Py_ssize_t>(qualname.size()));
}

// __module__ is answered here rather than by a getset: the descriptor type's own
// __module__ entry would otherwise hide it.
PyObject *descriptor_getattro(PyObject *self, PyObject *name) {
    if (PyUnicode_CompareWithASCIIString(name, "__module__") == 0) return Py_NewRef(as_descriptor(self)->module_name);
    return PyObject_GenericGetAttr(self, name);
}

PyGetSetDef descriptor_getset[] = {
    {"__name__", descriptor_name, nullptr, nullptr, nullptr},
    {"__qualname__", descriptor_qualname, nullptr, nullptr, nullptr},
    {"__doc__", descriptor_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", descriptor_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Together with Py_TPFLAGS_HAVE_VECTORCALL, this member tells the host where the vectorcall
// pointer lives. Py_tp_call routes tuple-style calls through that pointer too.
PyMemberDef descriptor_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(MethodDescriptor, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot descriptor_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(descriptor_dealloc)},
    {Py_tp_descr_get, reinterpret_cast<void *>(descriptor_get)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_getattro, reinterpret_cast<void *>(descriptor_getattro)},
    {Py_tp_getset, descriptor_getset},
    {Py_tp_members, descriptor_members},
    {0, nullptr},
};

PyType_Spec descriptor_spec{"velmora.method_descriptor", sizeof(MethodDescriptor), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL, descriptor_slots};

PyTypeObject *descriptor_type() {
    // The type is created on first use and kept for the life of the process.
    static PyTypeObject *type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&descriptor_spec));
    if (!type) raise_pending();
    return type;
}

}  // namespace

nb::object make_method(Declaration &declaration, nb::handle module_name) {
    PyTypeObject *type = descriptor_type();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    // The checked call raises if allocation fails.
    nb::object obj = checked(alloc(type, 0));
    MethodDescriptor *d = as_descriptor(obj.ptr());
    // These fields must be filled before the object is handed out, because descriptor_get and
    // descriptor_vectorcall read them.
    d->vectorcall = descriptor_vectorcall;
    d->declaration = &declaration;
    d->module_name = Py_NewRef(module_name.ptr());
    return obj;
}

nb::object make_property(Declaration &declaration, nb::handle module_name) {
    // builtins.property calls its getter with the instance as the only argument, which
    // descriptor_vectorcall passes on as self.
    return import_module("builtins").attr("property")(make_method(declaration, module_name));
}

}  // namespace velmora::bind
