// Records as real host dataclasses, and classes built on host base classes.
#include "bind/records.h"

namespace velmora::bind {
using namespace nb::literals;

nb::object make_record(nb::module_ &module, const char *name, const char *doc,
                       const std::vector<Field> &fields, nb::dict ns) {
    nb::module_ dataclasses = nb::module_::import_("dataclasses");
    nb::list specs;
    // Each field becomes a (name, annotation) or (name, annotation, field(...)) tuple, in
    // declaration order, so a required field after a defaulted one makes make_dataclass raise
    // TypeError.
    for (const Field &f : fields) {
        switch (f.kind) {
            case Field::Required:
                specs.append(nb::make_tuple(f.name, f.annotation));
                break;
            case Field::Default:
                specs.append(nb::make_tuple(f.name, f.annotation, dataclasses.attr("field")("default"_a = f.value)));
                break;
            case Field::Factory:
                specs.append(nb::make_tuple(f.name, f.annotation,
                                            dataclasses.attr("field")("default_factory"_a = f.value)));
                break;
        }
    }
    nb::str module_name = nb::borrow<nb::str>(module.attr("__name__"));
    // The extra namespace entries become class attributes; module names the class's __module__.
    nb::object cls = dataclasses.attr("make_dataclass")(name, specs, "namespace"_a = ns,
                                                        "module"_a = module_name);
    // Set afterwards because make_dataclass gives the class a generated __doc__.
    cls.attr("__doc__") = doc;
    module.attr(name) = cls;
    return cls;
}

nb::object make_class(nb::module_ &module, const char *name, const char *doc, nb::tuple bases,
                      nb::dict ns) {
    // Written into the namespace before type() runs, so the class reports this module and name
    // from the start.
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    nb::object type = nb::borrow(reinterpret_cast<PyObject *>(&PyType_Type));
    // The three-argument type() call, as a host class statement builds a class.
    nb::object cls = type(name, bases, ns);
    module.attr(name) = cls;
    return cls;
}

}  // namespace velmora::bind
