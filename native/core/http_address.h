// Server addresses as text: base addresses, the parts of a plain-HTTP URL, ports.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::core {

// A base address with every trailing "/" removed.
std::string_view without_trailing_slashes(std::string_view address);

// The text after the last ":" of an address (the whole address when it has none).
std::string_view text_after_last_colon(std::string_view address);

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
