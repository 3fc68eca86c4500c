// UTF-8 text handled with the host str's rules: its white space, splitting and stripping.
#pragma once
#include <cstddef>
#include <string_view>

namespace velmora::core {

// White space as the host's str.isspace() sees it (Unicode, including \x1c-\x1f).
bool is_host_space(char32_t c);
inline bool is_ascii_host_space(unsigned char b) {
    return b == ' ' || (b >= '\t' && b <= '\r') || (b >= 0x1c && b <= 0x1f);
}
// Decodes the character at byte `i` and advances `i` past it. Invalid UTF-8 (which a host
// str never gives) is decoded without checks, never reading past the end.
char32_t decode_utf8(std::string_view utf8, size_t &i);

// Whether the character at byte `i` is white space; advances `i` past it.
inline bool next_is_host_space(std::string_view utf8, size_t &i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
        ++i;
        return is_ascii_host_space(b);
    }
    return is_host_space(decode_utf8(utf8, i));
}

// Calls `visit(word)` for each word of str.split() in order: the pieces between runs of
// white space, none empty.
template <typename Visit>
void for_each_host_word(std::string_view s, Visit &&visit) {
    size_t i = 0;
    while (true) {
        size_t start;
        do {  // past the white space before the next word
            if (i >= s.size()) return;
            start = i;
        } while (next_is_host_space(s, i));
        size_t end = s.size();
        while (i < s.size()) {  // to the white space after it
            const size_t before = i;
            if (next_is_host_space(s, i)) {
                end = before;
                break;
            }
        }
        visit(s.substr(start, end - start));
    }
}

bool is_ascii(std::string_view utf8);
// str.strip(): surrounding white space removed.
std::string_view strip_host(std::string_view utf8);

}  // namespace velmora::core
