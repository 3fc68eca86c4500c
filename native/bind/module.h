// The binding layer as module bodies use it: the module, class and record builders, and
// one declaration per function or method. Only extension-module sources include it (one
// translation unit each); reports, number reading and context managers are included where needed.
//
// Why the package binds arguments itself rather than through nb::def: the modules must
// behave like the host's own functions, byte for byte. Argument errors carry the host's
// exact messages ("f() takes exactly 2 positional arguments (1 given)", "Argument 'path'
// has incorrect type (expected str, got int)"), numbers convert as the host converts them
// (any number truncated for an int parameter), methods live on real host classes (derived
// from the host's base classes, with the instance counted in messages), and every callable
// carries a text signature for inspect.signature, help() and the stub check. nanobind's
// own dispatch gives none of these; it is kept for module plumbing (NB_MODULE, nb::object).
//
// Adding a function: write the implementation with typed parameters (the conversions are
// listed in bind/convert.h) and declare it once, each parameter with its name and default:
//
//     nb::object plan_inference(nb::handle model, nb::handle hw, int64_t target_context,
//                               std::optional<int64_t> gpu_budget_mb);
//     m.def<plan_inference>("plan_inference", "Compute the plan.", bind::arg("model"),
//                           bind::arg("hw"), bind::arg("target_context") = 4096,
//                           bind::arg("gpu_budget_mb") = nb::none());
//
// The required count, the text signature "plan_inference(model, hw, target_context=4096,
// gpu_budget_mb=None)", the binding by position or keyword and the value received for an
// omitted argument all come from that declaration. What needs no host goes into a unit of
// native/core/ (tested in tests/cpp/); the module body only converts.
//
// Adding a class or a record: methods take the instance first (nb::handle self), which is
// not declared; a property is a method without further parameters.
//
//     bind::Class(m, "KVMerger", "Merges similar entries.", nb::make_tuple(base))
//         .method<merger_init>("__init__", nullptr, bind::arg("config"))
//         .method<merge_entries>("merge_entries", "Weighted merge.", bind::arg("values_a"),
//                                bind::arg("values_b"), bind::arg("weight_a") = 0.5)
//         .property<merger_stats>("stats", "Merge figures.")
//         .attr("url", nb::str("https://..."));
//     bind::Record(m, "MergeConfig", "Configuration.", {bind::with_default("strategy", "str", nb::str("weighted"))})
//         .method<config_to_dict>("to_dict", "The record as a mapping.");
//
// The class (a host class built by type()) or record (a real dataclass) is made and added
// to the module when the builder statement ends.
//
// Adding a module: native/modules/<package>/<name>.cpp becomes velmora.<package>.<name>:
//
//     VELMORA_MODULE(merging, m) {
//         m.doc("KV merging.");
//         m.import_from("velmora.backends.base", "ModelEntry");   // load-time import
//         m.def<...>(...);
//     }
//
// The module's own handle (bind::self_module, for call-time lookups of its names) is set by
// the builder. Then add the stub src/velmora/<package>/<name>.pyi (the stub check compares
// it with the module, defaults included) and pytest tests; the signature test
// (tests/test_signatures.py) finds the new module and its callables by itself.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <exception>
#include <string>
#include <vector>

#include "bind/callable.h"
#include "bind/convert.h"
#include "bind/errors.h"
#include "bind/host.h"
#include "bind/iterator.h"
#include "bind/records.h"
#include "bind/signature.h"

namespace velmora::bind {
using namespace nb::literals;

// This extension's own module object, set once when it is imported and kept for the life
// of the process, for call-time lookups of its own names.
inline nb::handle self_module;

// Looks up a module-level name at call time, so a host that replaces it is honoured.
inline nb::object global(nb::handle module, const char *name) { return module.attr(name); }

// The module being built: functions, constants and load-time imports.
class Module {
public:
    explicit Module(nb::module_ module) : module_(std::move(module)), name_(module_.attr("__name__")) {
        self_module = module_.inc_ref();
    }

    nb::module_ &object() { return module_; }
    // The module's full name ("velmora.cache.merging"), as a host str.
    nb::handle name() const { return name_; }

    Module &doc(const char *text) {
        module_.doc() = text;
        return *this;
    }
    // A module-level function; see the opening comment.
    template <auto Impl, typename... Args>
    Module &def(const char *name, const char *doc, Args... args) {
        static_assert(sizeof...(Args) == Entry<Impl>::Traits::arity, "declare every parameter once");
        Declaration &d = Entry<Impl>::declare(name, name, doc, false, {args...});
        module_.attr(name) = make_function(d, name_);
        return *this;
    }
    // A module-level constant or other value.
    Module &add(const char *name, nb::handle value) {
        module_.attr(name) = value;
        return *this;
    }
    // `from module import name` when this module loads.
    Module &import_from(const char *module, const char *name) {
        module_.attr(name) = bind::import_from(module, name);
        return *this;
    }

private:
    nb::module_ module_;
    nb::object name_;
};

// What classes and records share: a namespace of methods, properties and values.
template <typename Self>
class Namespace {
public:
    template <auto Impl, typename... Args>
    Self &method(const char *name, const char *doc, Args... args) {
        static_assert(sizeof...(Args) + 1 == Entry<Impl>::Traits::arity,
                      "a method takes the instance, then every declared parameter once");
        ns_[name] = make_method(declare<Impl>(name, doc, {args...}), module_.name());
        return static_cast<Self &>(*this);
    }
    template <auto Impl>
    Self &property(const char *name, const char *doc) {
        static_assert(Entry<Impl>::Traits::arity == 1, "a property's getter takes the instance only");
        ns_[name] = make_property(declare<Impl>(name, doc, {}), module_.name());
        return static_cast<Self &>(*this);
    }
    Self &attr(const char *name, nb::handle value) {
        ns_[name] = value;
        return static_cast<Self &>(*this);
    }

protected:
    Namespace(Module &module, const char *name, const char *doc) : module_(module), name_(name), doc_(doc) {}
    // The class is made when the builder statement ends, unless it ends by an exception.
    bool completed() const { return std::uncaught_exceptions() == exceptions_at_start_; }

    Module &module_;
    const char *name_;
    const char *doc_;
    nb::dict ns_;

private:
    template <auto Impl>
    Declaration &declare(const char *name, const char *doc, std::vector<Arg> args) {
        return Entry<Impl>::declare(name, std::string(name_) + "." + name, doc, true, std::move(args));
    }

    int exceptions_at_start_ = std::uncaught_exceptions();
};

// A host class deriving from `bases`, added to the module.
class Class : public Namespace<Class> {
public:
    Class(Module &module, const char *name, const char *doc, nb::tuple bases = nb::tuple())
        : Namespace(module, name, doc), bases_(std::move(bases)) {}
    ~Class() noexcept(false) {
        if (completed()) make_class(module_.object(), name_, doc_, bases_, ns_);
    }

private:
    nb::tuple bases_;
};

// A dataclass with the given fields (bind::required, with_default, with_factory), added to the module.
class Record : public Namespace<Record> {
public:
    Record(Module &module, const char *name, const char *doc, std::vector<Field> fields)
        : Namespace(module, name, doc), fields_(std::move(fields)) {}
    ~Record() noexcept(false) {
        if (completed()) make_record(module_.object(), name_, doc_, fields_, ns_);
    }

private:
    std::vector<Field> fields_;
};

}  // namespace velmora::bind

// One extension module: VELMORA_MODULE(tessel, m) { ... } is velmora.<package>.tessel,
// built by the body from the bind::Module `m`.
#define VELMORA_MODULE(name, m)                                          \
    static void velmora_module_body(::velmora::bind::Module &m);         \
    NB_MODULE(name, nb_module) {                                         \
        ::velmora::bind::Module velmora_module(nb_module);               \
        velmora_module_body(velmora_module);                             \
    }                                                                    \
    static void velmora_module_body(::velmora::bind::Module &m)

namespace velmora::core {}
namespace nb = nanobind;
namespace bind = velmora::bind;
namespace core = velmora::core;
using namespace nb::literals;
