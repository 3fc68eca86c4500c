// velmora.tools.search: WebSearchTool, a DuckDuckGo web search for agent loops.
#include <algorithm>
#include <string>

#include "bind/context.h"
#include "bind/module.h"
#include "core/url_quote.h"

namespace {

// Installed as the class attribute instant_answer_url, and fallback_search reads it through self,
// so an instance or subclass can point the fallback at another address.
constexpr const char *kInstantAnswerUrl = "https://api.duckduckgo.com/";
constexpr const char *kDescription =
    "Search the internet for current information. Use when the user asks about recent events, facts you're not "
    "sure about, or anything that needs up-to-date information.";

// Looked up on every call from this module's attributes, where the module body imports ToolResult
// from velmora.tools.base.
nb::object tool_result() { return bind::self_module.attr("ToolResult"); }

// Texts of a reply or an error may hold any code point (lone surrogates from JSON escapes
// included): they are kept host strings (bind::text_of) and passed on unchanged.
using bind::text_of;

// Search failures are results, not exceptions: an ordinary error becomes a failed result.
template <typename Body>
nb::object failure_as_result(Body &&body) {
    // The failed result has empty content and the exception's value as its error text. A body that
    // returns an empty nb::object gives back an invalid object, which execute reads as "no
    // failure".
    return bind::neutral_on_error(body, [](const nb::python_error &e) -> nb::object {
        return tool_result()("content"_a = "", "success"_a = false, "error"_a = text_of(e.value()));
    });
}

// Numbered entries, one blank line between them.
class Entries {
public:
    void add(nb::handle entry) { entries_.append(entry); }
    // Used both for numbering and for deciding whether anything was found.
    size_t size() const { return nb::len(entries_); }
    nb::str joined() const {
        // Joins with "\n\n", so two entries "1. A" and "2. B" become "1. A\n\n2. B". An empty list
        // joins to an empty string.
        return nb::borrow<nb::str>(bind::checked(PyUnicode_Join(nb::str("\n\n").ptr(), entries_.ptr())));
    }

private:
    nb::list entries_;
};

// std::to_string gives the decimal form, for example 3 becomes "3".
nb::str number_text(size_t number) { return nb::str(std::to_string(number).c_str()); }

// The hits object itself is stored under "results" and becomes the ToolResult's data.
nb::dict results_data(nb::handle hits) {
    nb::dict data;
    data["results"] = hits;
    return data;
}

nb::list to_list(nb::handle iterable) {
    // PySequence_List drains any iterable, so a generator of hits is fully read while the search
    // client is still open.
    return nb::borrow<nb::list>(bind::checked(PySequence_List(iterable.ptr())));
}

// A missing key reads as an empty string, so a hit without "title" still formats.
nb::str get_text(nb::handle mapping, const char *key) { return text_of(mapping.attr("get")(key, "")); }

nb::object tool_name(nb::handle) { return nb::str("web_search"); }

nb::object tool_description(nb::handle) { return nb::str(kDescription); }

// Builds a JSON-Schema object in which "query" is required and "max_results" is optional with
// default 5. The dicts are rebuilt on each read, so changing one reading does not affect the next.
nb::object tool_parameters(nb::handle) {
    nb::dict query;
    query["type"] = "string";
    query["description"] = "The search query";
    nb::dict max_results;
    max_results["type"] = "integer";
    max_results["description"] = "Maximum number of results (default 5)";
    max_results["default"] = 5;
    nb::dict properties;
    properties["query"] = query;
    properties["max_results"] = max_results;
    nb::list required;
    required.append("query");
    nb::dict schema;
    schema["type"] = "object";
    schema["properties"] = properties;
    schema["required"] = required;
    return std::move(schema);
}

// One text search through the duckduckgo_search client, closed on every way out.
nb::object library_search(nb::handle ddgs, nb::handle query, int64_t max_results) {
    // with_context enters a fresh client as a context manager and runs the search inside it.
    nb::object hits = bind::with_context(ddgs(), [&](nb::handle client) -> nb::object {
        return to_list(client.attr("text")(query, "max_results"_a = max_results));
    });
    // An invalid result means the client's exit swallowed an exception. The RuntimeError raised
    // here becomes a failed result through execute's wrapper.
    if (!hits.is_valid())
        bind::raise(PyExc_RuntimeError, "the search client suppressed an error and returned no results");
    // An empty hit list still succeeds, with a fixed message and the empty list as data.
    if (nb::len(hits) == 0) return tool_result()("content"_a = "No results found.", "data"_a = results_data(hits));
    Entries entries;
    // Numbering uses the entry count plus one, so the first hit is 1. A hit with title T, body B
    // and href U becomes "1. T\n   B\n   URL: U".
    for (nb::handle hit : hits)
        entries.add(number_text(entries.size() + 1) + nb::str(". ") + get_text(hit, "title") + nb::str("\n   ") +
                    get_text(hit, "body") + nb::str("\n   URL: ") + get_text(hit, "href"));
    return tool_result()("content"_a = entries.joined(), "data"_a = results_data(hits));
}

nb::object execute(nb::handle self, nb::str query, int64_t max_results) {
    // Rejected before anything is imported. The binding's default query is "", so a call with no
    // arguments ends here.
    if (nb::len(query) == 0)
        return tool_result()("content"_a = "", "success"_a = false, "error"_a = "No query provided");
    nb::object ddgs;
    // An error raised while importing becomes the returned failed result. The lambda returns an
    // empty object, so failed is valid only when the import raised.
    nb::object failed = failure_as_result([&]() -> nb::object {
        ddgs = bind::optional_import("duckduckgo_search", "DDGS");
        return nb::object();
    });
    if (failed.is_valid()) return failed;
    // If no client was imported, the query goes to _fallback_search. The call is made through
    // self, so a subclass override of _fallback_search is used.
    if (!ddgs.is_valid()) return self.attr("_fallback_search")(query, max_results);
    // Errors from the library search become failed results instead of propagating.
    return failure_as_result([&] { return library_search(ddgs, query, max_results); });
}

// The Instant Answer reply: the abstract, then related topics numbered by their place
// in the first `max_results` topics (topics without text leave a gap).
Entries format_instant_answer(nb::handle data, int64_t max_results) {
    Entries entries;
    nb::object abstract = data.attr("get")("Abstract");
    // A falsy or missing abstract adds no entry. When there is an abstract, "Heading" is indexed
    // directly, so a missing heading raises KeyError, which fallback_search turns into a failed
    // result.
    if (bind::truthy(abstract))
        entries.add(nb::str("1. ") + text_of(data["Heading"]) + nb::str("\n   ") + text_of(abstract) +
                    nb::str("\n   URL: ") + get_text(data, "AbstractURL"));
    nb::object topics = data.attr("get")("RelatedTopics", nb::list());
    // Clamping at zero makes a negative max_results slice [:0] and give no topics. Without the
    // clamp, a Python negative stop would drop topics from the end.
    nb::object window = topics[nb::slice(nb::none(), nb::int_(std::max<int64_t>(max_results, 0)), nb::none())];
    // Topic numbers continue after the abstract, so with an abstract the first topic is numbered
    // 2.
    size_t number = entries.size() + 1;
    for (nb::handle topic : window) {
        // The number advances even for topics that are skipped. With an abstract and topics A
        // (text), B (no text), C (text), the entries are numbered 1, 2 and 4.
        const size_t this_number = number++;
        // On a dict this tests for the key. A result of -1 means the membership check raised.
        const int has_text = PySequence_Contains(topic.ptr(), nb::str("Text").ptr());
        if (has_text < 0) bind::raise_pending();
        if (has_text)
            entries.add(number_text(this_number) + nb::str(". ") + text_of(topic["Text"]) + nb::str("\n   URL: ") +
                        get_text(topic, "FirstURL"));
    }
    return entries;
}

nb::object fallback_search(nb::handle self, nb::str query, int64_t max_results) {
    return failure_as_result([&]() -> nb::object {
        // A query with lone surrogates has no UTF-8 form: its UnicodeEncodeError is a failed search.
        const std::string url = bind::to_text(self.attr("instant_answer_url")) + "?q=" +
                                core::percent_encode(bind::utf8(query)) + "&format=json&no_redirect=1";
        // The URL has the form <instant_answer_url>?q=<encoded query>&format=json&no_redirect=1.
        nb::object request_module = bind::import_module("urllib.request");
        nb::dict headers;
        headers["User-Agent"] = "Velmora/0.9";
        nb::object request = request_module.attr("Request")(url, "headers"_a = headers);
        // urlopen is given a 10-second timeout, and the response is closed by the context once its
        // body has been read.
        nb::object body = bind::with_context(request_module.attr("urlopen")(request, "timeout"_a = 10),
                                             [](nb::handle response) { return response.attr("read")(); });
        // As in library_search, an invalid value means the context exit suppressed an error.
        if (!body.is_valid()) bind::raise(PyExc_RuntimeError, "the reply could not be read");
        // Bytes that are not UTF-8, or text that is not JSON, raise here, and the wrapper turns
        // that into a failed result.
        nb::object data = bind::import_module("json").attr("loads")(body.attr("decode")("utf-8"));
        const Entries entries = format_instant_answer(data, max_results);
        // This result carries content only, with no data mapping.
        if (entries.size() > 0) return tool_result()("content"_a = entries.joined());
        // Nothing usable is still reported as success, with a hint to install duckduckgo-search.
        return tool_result()("content"_a = nb::str("Search results for: ") + query +
                             nb::str(" (install duckduckgo-search for better results)"));
    });
}

}  // namespace

VELMORA_MODULE(search, m) {
    m.doc("Web search tool for agent loops, over DuckDuckGo.");
    // Tool is needed as the base class below, and tool_result resolves ToolResult from these
    // imported module attributes.
    m.import_from("velmora.tools.base", "Tool");
    m.import_from("velmora.tools.base", "ToolResult");
    m.import_from("typing", "Dict");
    m.import_from("typing", "Any");
    // Binds execute with defaults query="" and max_results=5. _fallback_search has no defaults.
    bind::Class(m, "WebSearchTool", "Search the internet using DuckDuckGo.", nb::make_tuple(m.object().attr("Tool")))
        .attr("instant_answer_url", nb::str(kInstantAnswerUrl))
        .property<tool_name>("name", "The tool's name, \"web_search\".")
        .property<tool_description>("description", "What the tool does, for the language model.")
        .property<tool_parameters>("parameters", "JSON-Schema of the arguments (a new mapping on every read).")
        .method<execute>("execute", "Search the web; returns a ToolResult with the numbered hits.",
                         bind::arg("query") = "", bind::arg("max_results") = 5)
        .method<fallback_search>("_fallback_search",
                                 "Search through DuckDuckGo's Instant Answer interface (abstract and topics).",
                                 bind::arg("query"), bind::arg("max_results"));
}
