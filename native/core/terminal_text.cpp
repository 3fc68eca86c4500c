// Outside text (from files, folders, servers, tools) made safe to show on a terminal.
#include "core/terminal_text.h"

#include <cstdint>

namespace velmora::core {

std::string escape_controls(std::string_view utf8) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(utf8.size());
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<uint8_t>(utf8[i]);
        uint8_t control;
        if (byte < 0x20 || byte == 0x7f) {
            control = byte;
        } else if (byte == 0xc2 && i + 1 < utf8.size() && static_cast<uint8_t>(utf8[i + 1]) < 0xa0 &&
                   static_cast<uint8_t>(utf8[i + 1]) >= 0x80) {
            control = static_cast<uint8_t>(utf8[++i]);  // U+0080 to U+009F
        } else {
            out.push_back(static_cast<char>(byte));
            continue;
        }
        out += {'\\', 'x', kHex[control >> 4], kHex[control & 0xf]};
    }
    return out;
}

}  // namespace velmora::core
