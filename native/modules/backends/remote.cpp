// velmora.backends.remote: RemoteBackend, any OpenAI-compatible server, with an optional API key.
#include <string>

#include "bind/adapter.h"

namespace {

// Binds RemoteBackend, a host class derived from the module's BackendAdapter, whose state lives in
// the instance attributes _host, _api_key and _model. The _headers method builds the request
// mapping, and request_headers turns it into wire headers for every server call. The detect and
// list_models methods ask the server for its model list with a five-second limit and turn any host
// error into an unavailable record or an empty list. The load and unload methods only set or clear
// _model, which the OpenAI-style methods added at the end read through server().
constexpr const char *kDefaultHost = "http://localhost:8080";

nb::object module_attr(const char *name) { return bind::self_module.attr(name); }

// The headers of _headers() for the wire: names and values as the host's HTTP client
// writes them (Latin-1, its UnicodeEncodeError for anything else).
core::HttpHeaders request_headers(nb::handle self) {
    core::HttpHeaders headers;
    nb::object map = self.attr("_headers")();
    for (nb::handle name : map) {
        // Names are taken as UTF-8, but values must encode as Latin-1, so a value outside it
        // raises UnicodeEncodeError before any request is sent.
        nb::bytes value = nb::borrow<nb::bytes>(bind::text_of(map[name]).attr("encode")("latin-1"));
        headers.emplace_back(bind::utf8(name), std::string(value.c_str(), value.size()));
    }
    return headers;
}

nb::object init(nb::handle self, nb::str host, nb::str api_key) {
    self.attr("_host") = host.attr("rstrip")("/");
    self.attr("_api_key") = api_key;
    self.attr("_model") = "";
    return nb::none();
}

nb::object name(nb::handle) { return nb::str("remote"); }

nb::object headers(nb::handle self) {
    nb::dict map;
    map["Content-Type"] = "application/json";
    nb::object key = self.attr("_api_key");
    // The default key "" is falsy, so no Authorization header is sent; a key "abc" gives "Bearer
    // abc".
    if (bind::truthy(key)) map["Authorization"] = nb::str("Bearer ") + key;
    return std::move(map);
}

nb::object detect(nb::handle self) {
    nb::object info = module_attr("BackendInfo");
    nb::object host = self.attr("_host");
    // Any host error raised while listing becomes available=false, so detect does not raise for an
    // unreachable server.
    return bind::neutral_on_error(
        [&] {
            nb::object models = bind::listed_models(host, request_headers(self), 5.0);
            return info("name"_a = "remote", "version"_a = "api", "available"_a = true,
                        "models_count"_a = nb::len(models), "details"_a = nb::str("Remote API at ") + host);
        },
        [&](const nb::python_error &) {
            return info("name"_a = "remote", "version"_a = "", "available"_a = false,
                        "details"_a = nb::str("No API at ") + host);
        });
}

nb::object list_models(nb::handle self) {
    return bind::neutral_on_error(
        [&] {
            nb::list entries;
            bind::append_listed_models(entries, bind::self_module, self.attr("_host"), request_headers(self), 5.0,
                                       "remote");
            return nb::object(entries);
        },
        [](const nb::python_error &) { return nb::object(nb::list()); });
}

// The progress callback is never called.
nb::object pull(nb::handle, nb::str model_name, nb::handle) { return std::move(model_name); }

// Extra keywords are accepted and ignored, and the name is not checked against the server.
nb::object load(nb::handle self, nb::str model_ref, bind::Keywords) {
    self.attr("_model") = model_ref;
    return nb::none();
}

nb::object unload(nb::handle self) {
    self.attr("_model") = "";
    return nb::none();
}

bind::ChatServer server(nb::handle self) {
    // The headers are rebuilt from _headers on each call, so a changed _api_key applies to the
    // next request.
    return {nb::borrow(bind::self_module), self.attr("_host"), self.attr("_model"), request_headers(self), true};
}

}  // namespace

VELMORA_MODULE(remote, m) {
    m.doc("Remote backend: any OpenAI-compatible HTTP API, optionally with an API key.");
    bind::import_adapter_contract(m, {"json", "urllib.request"});
    bind::Class adapter(m, "RemoteBackend", "Generic OpenAI-compatible API backend.",
                        nb::make_tuple(module_attr("BackendAdapter")));
    adapter.method<init>("__init__", nullptr, bind::arg("host") = kDefaultHost, bind::arg("api_key") = "")
        .property<name>("name", "The adapter's name, \"remote\".")
        .method<headers>("_headers", "The headers of every request (a new mapping).")
        .method<detect>("detect", "Whether the server answers the model list, and how many models it has.")
        .method<list_models>("list_models", "The models the server lists.")
        .method<pull>("pull", "Nothing to download: returns the name.", bind::arg("model_name"),
                      bind::arg("progress_callback") = nb::none())
        .method<load>("load", "Name the model chat and stream address (the server is not asked).",
                      bind::arg("model_ref"), bind::kwargs("kwargs"))
        .method<unload>("unload", "Forget the model.");
    bind::add_openai_methods<server>(adapter);
}
