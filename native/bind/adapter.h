// What the backend adapter modules share: the contract names they import when they load,
// and the methods that read only the adapter's model name.
#pragma once
#include <nanobind/nanobind.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "bind/module.h"
#include "bind/openai_chat.h"

namespace velmora::bind {

// `import json`, `import urllib.request` (and the other host modules named), the typing
// names the adapters annotate with, and the contract of velmora.backends.base.
inline void import_adapter_contract(Module &m, std::initializer_list<const char *> host_modules) {
    for (const char *name : host_modules) {
        nb::object imported = import_module(name);
        // `import urllib.request` binds the package's name, as the host's import statement does.
        const char *dot = std::strchr(name, '.');
        if (dot) m.add(std::string(name, dot).c_str(), import_module(std::string(name, dot).c_str()));
        else m.add(name, imported);
    }
    for (const char *name : {"Callable", "Dict", "Generator", "List", "Optional"}) m.import_from("typing", name);
    for (const char *name : {"BackendAdapter", "BackendInfo", "ModelEntry", "GenerationConfig", "BackendStats"})
        m.import_from("velmora.backends.base", name);
}

// is_loaded of the adapters for which a named model is a loaded one.
inline nb::object model_is_named(nb::handle self) { return nb::bool_(truthy(self.attr("_model"))); }

// stats(): a BackendStats naming the model.
inline nb::object model_stats(nb::handle self) {
    return self_module.attr("BackendStats")("model_name"_a = self.attr("_model"));
}

// chat() and stream() of an adapter that speaks the OpenAI-compatible protocol, with the
// server description `Server` makes from the instance.
template <ChatServer (*Server)(nb::handle)>
nb::object openai_chat(nb::handle self, nb::handle messages, nb::handle config) {
    return chat(Server(self), messages, config);
}
template <ChatServer (*Server)(nb::handle)>
nb::object openai_stream(nb::handle self, nb::handle messages, nb::handle config) {
    return stream(Server(self), messages, config);
}

// The methods every adapter of the protocol has in common: chat, stream, is_loaded, stats.
template <ChatServer (*Server)(nb::handle)>
Class &add_openai_methods(Class &c) {
    return c.template property<model_is_named>("is_loaded", "Whether a model is named.")
        .template method<openai_chat<Server>>("chat", "One chat reply.", arg("messages"), arg("config") = nb::none())
        .template method<openai_stream<Server>>(
            "stream", "The chat reply piece by piece; nothing is sent before the first is asked for.",
            arg("messages"), arg("config") = nb::none())
        .template method<model_stats>("stats", "Figures about the model in use.");
}

}  // namespace velmora::bind
