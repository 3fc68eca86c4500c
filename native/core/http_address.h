// The parts of a plain-HTTP URL, for the native client.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::core {

// The parts of a plain "http://host[:port]/path" URL.
struct HttpTarget {
    std::string host;         // as written, without brackets for an IPv6 literal
    uint16_t port = 80;
    std::string host_header;  // the Host header: host, and ":port" when a port was written and is not 80
    std::string path;         // from the first "/" on ("/" when there is none)
};

// Splits a URL the native client can serve exactly as the host's urllib would: scheme
// "http" (any case), a host without user information, a decimal port up to 65535, and
// only printable ASCII without a fragment. Anything else gives false (the host's client
// then takes the request, with its own behaviour and errors).
bool split_http_url(std::string_view url, HttpTarget &out);

}  // namespace velmora::core
