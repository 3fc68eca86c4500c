// HTTP requests as the host's urllib.request.urlopen makes them: plain-HTTP addresses
// are served by the native client, everything else (other schemes, proxies, redirects)
// by the host's urllib itself. Failures are the host's own exceptions with their usual
// messages: URLError when connecting or sending fails, HTTPError for a status outside
// 200-299, TimeoutError ("timed out") while waiting for the reply, http.client's errors
// for a broken reply. Beside them, the pieces every adapter's requests are built from.
#pragma once
#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/http_client.h"

namespace velmora::bind {
namespace nb = nanobind;

class HttpReply {
public:
    // Sends the request (`body` is bytes, or a null handle for none) and waits for the
    // reply's head; raises on failure.
    HttpReply(nb::handle url, const char *method, nb::handle body, const core::HttpHeaders &headers,
              double timeout_seconds);
    ~HttpReply();
    HttpReply(const HttpReply &) = delete;
    HttpReply &operator=(const HttpReply &) = delete;

    // The whole body.
    nb::bytes read();
    // The next line of the body with its "\n" (the last may lack one), valid until the
    // next call; false at the end. Lines longer than 64 MiB raise instead of growing.
    bool next_line(std::string_view &line);

private:
    void open_with_host(nb::handle url, const char *method, nb::handle body, const core::HttpHeaders &headers,
                        double timeout_seconds);
    [[noreturn]] void raise_failure(bool sending);

    std::unique_ptr<core::HttpConnection> native_;
    nb::object response_;  // the host's response, when urllib carries the request
    nb::object line_;      // the host's last line, which next_line's view points into
};

// The host's own urllib.request.urlopen of the same request: its open response.
nb::object host_urlopen(nb::handle url, nb::handle method, nb::handle body, const core::HttpHeaders &headers,
                        double timeout_seconds);

// `config` when it is given and true, else GenerationConfig() from the adapter's module.
nb::object effective_config(nb::handle module, nb::handle config);

// A value serialised by the host's json.dumps and encoded as UTF-8, for a request body.
nb::bytes json_body(nb::handle value);

// Sends a request and parses the whole reply as the host does: read, decoded as UTF-8,
// json.loads (its JSONDecodeError for a reply that is not JSON).
nb::object fetch_json(nb::handle url, const char *method, nb::handle body, const core::HttpHeaders &headers,
                      double timeout_seconds);

}  // namespace velmora::bind
