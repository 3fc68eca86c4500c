// The parts of a plain-HTTP URL (see http_address.h).
#include "core/http_address.h"

namespace velmora::core {

// `out` may be partly filled when the result is false, because the path is set before the host
// checks.
bool split_http_url(std::string_view url, HttpTarget &out) {
    constexpr std::string_view kScheme = "http://";
    if (url.size() < kScheme.size()) return false;
    for (size_t k = 0; k < kScheme.size(); ++k)
        if ((url[k] | (k < 4 ? 0x20 : 0)) != kScheme[k]) return false;
    for (const char c : url)
        if (c <= ' ' || c >= 0x7F || c == '#') return false;
    const std::string_view rest = url.substr(kScheme.size());
    const size_t slash = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, slash);
    out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (out.path[0] == '?') out.path.insert(0, "/");
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;

    std::string_view host = authority, port;
    // For "[::1]:8080", host is "::1" and port is "8080". Anything after "]" other than ":port"
    // fails.
    if (authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return false;
        if (!after.empty()) port = after.substr(1);
        if (!after.empty() && port.empty()) return false;
    } else {
        const size_t colon = authority.find(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            if (port.empty()) return false;
        }
    }
    // Allowing at most five digits keeps the value below 100000, so the loop cannot overflow
    // before the 65535 check.
    if (host.empty() || port.size() > 5) return false;
    uint32_t number = 80;
    if (!port.empty()) {
        number = 0;
        for (const char c : port) {
            if (c < '0' || c > '9') return false;
            number = number * 10 + static_cast<uint32_t>(c - '0');
        }
        if (number > 65535) return false;
    }
    out.host = std::string(host);
    out.port = static_cast<uint16_t>(number);
    const bool bracketed = authority[0] == '[';
    out.host_header = bracketed ? "[" + out.host + "]" : out.host;
    // An explicit ":80" is left out of the Host header, the same as an absent port.
    if (number != 80) out.host_header += ":" + std::to_string(number);
    return true;
}

}  // namespace velmora::core
