// Percent-encoding of URL components with the host's urllib.parse.quote rules.
#include "core/url_quote.h"

namespace velmora::core {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view bytes, std::string_view safe) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Three output bytes per input byte is the most the text can grow.
    out.reserve(bytes.size() * 3);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // Characters of safe count only below 0x80, so a non-ASCII byte listed in safe is still
        // encoded.
        if (unreserved(c) || (c < 0x80 && safe.find(ch) != std::string_view::npos)) {
            out += ch;
        } else {
            out += '%';
            // The byte's two hex digits follow the percent sign: 0xE9 gives "%E9".
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

}  // namespace velmora::core
