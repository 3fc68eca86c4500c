// Records as real host dataclasses, and classes built on host base classes.
#pragma once
#include <nanobind/nanobind.h>

#include <vector>

namespace velmora::bind {
namespace nb = nanobind;

// One dataclass field. `annotation` is kept as text, as with postponed annotations.
struct Field {
    enum Kind { Required, Default, Factory };
    const char *name;
    const char *annotation;
    Kind kind = Required;
    nb::object value = nb::object();  // the default, or the factory (list, dict, ...)
};

inline Field required(const char *name, const char *annotation) { return {name, annotation}; }
inline Field with_default(const char *name, const char *annotation, nb::object value) {
    return {name, annotation, Field::Default, std::move(value)};
}
inline Field with_factory(const char *name, const char *annotation, nb::object factory) {
    return {name, annotation, Field::Factory, std::move(factory)};
}

// A dataclass named `name` in `module` (added to it), with the given fields in order and
// extra namespace entries (methods such as __post_init__ or to_dict).
nb::object make_record(nb::module_ &module, const char *name, const char *doc,
                       const std::vector<Field> &fields, nb::dict ns = nb::dict());

// A class named `name` in `module` (added to it) deriving from `bases`, with the given
// namespace (method descriptors, properties, constants).
nb::object make_class(nb::module_ &module, const char *name, const char *doc, nb::tuple bases,
                      nb::dict ns);

}  // namespace velmora::bind
