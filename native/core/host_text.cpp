// UTF-8 text handled with the host str's rules: its white space, splitting and stripping.
#include "core/host_text.h"

#include <cstdint>
#include <cstring>

namespace velmora::core {

// Above ASCII, the listed code points and the range U+2000 to U+200A count as white space.
bool is_host_space(char32_t c) {
    if (c < 0x80) return is_ascii_host_space(static_cast<unsigned char>(c));
    switch (c) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

char32_t decode_utf8(std::string_view s, size_t &i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The sequence length comes from the lead byte alone. A continuation byte, an ASCII byte, or a
    // sequence cut off by the end of the text is returned as a single byte.
    const size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
    if (len == 1 || i + len > s.size()) {
        ++i;
        return b0;
    }
    // 0x7F >> len keeps the lead byte's payload bits: 0x1F for 2 bytes, 0x0F for 3, and 0x07 for
    // 4.
    char32_t cp = b0 & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

bool is_ascii(std::string_view utf8) {
    uint64_t high = 0;
    size_t i = 0;
    // ORs eight bytes at a time. Any byte with its top bit set leaves a top bit set in `high`,
    // which the mask at the end tests.
    for (; i + 8 <= utf8.size(); i += 8) {
        uint64_t chunk;
        std::memcpy(&chunk, utf8.data() + i, 8);
        high |= chunk;
    }
    for (; i < utf8.size(); ++i) high |= static_cast<unsigned char>(utf8[i]);
    return (high & 0x8080808080808080ULL) == 0;
}

std::string_view strip_host(std::string_view s) {
    size_t begin = 0, i = 0;
    while (i < s.size() && next_is_host_space(s, i)) begin = i;
    if (begin >= s.size()) return {};
    // The end is the byte after the last character that is not white space.
    size_t end = begin;
    i = begin;
    while (i < s.size())
        if (!next_is_host_space(s, i)) end = i;
    return s.substr(begin, end - begin);
}

}  // namespace velmora::core
