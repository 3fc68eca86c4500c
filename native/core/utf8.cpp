// UTF-8 checking and decoding with the host's rules.
#include "core/utf8.h"

#include <cstdint>

namespace velmora::core {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence a lead byte starts (0 for a byte that starts none),
// and the allowed range of its second byte (which excludes overlongs, surrogates and
// code points above U+10FFFF).
struct Lead {
    int length;
    uint8_t second_lo, second_hi;
};

Lead lead_of(uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const Lead lead = lead_of(p[i]);
        if (!lead.length || i + lead.length > n || p[i + 1] < lead.second_lo || p[i + 1] > lead.second_hi)
            return false;
        for (int k = 2; k < lead.length; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += lead.length;
    }
    return true;
}

std::string utf8_replace(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        // Runs of ASCII are by far the common case.
        size_t ascii_end = i;
        while (ascii_end < n && p[ascii_end] < 0x80) ++ascii_end;
        out.append(bytes.data() + i, ascii_end - i);
        i = ascii_end;
        if (i == n) break;

        const Lead lead = lead_of(p[i]);
        // How many bytes from i form a valid (possibly incomplete) prefix.
        size_t valid = lead.length ? 1 : 0;
        if (lead.length && i + 1 < n && p[i + 1] >= lead.second_lo && p[i + 1] <= lead.second_hi) {
            valid = 2;
            while (valid < static_cast<size_t>(lead.length) && i + valid < n && (p[i + valid] & 0xC0) == 0x80)
                ++valid;
        }
        if (lead.length && valid == static_cast<size_t>(lead.length)) {
            out.append(bytes.data() + i, valid);
            i += valid;
        } else {
            // A maximal invalid subpart (at least the one offending byte) becomes one U+FFFD.
            out.append(kReplacement);
            i += valid ? valid : 1;
        }
    }
    return out;
}

}  // namespace velmora::core
