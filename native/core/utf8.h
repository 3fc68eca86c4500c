// UTF-8 checking and decoding with the host's rules: validity as bytes.decode("utf-8")
// sees it, and replacement of invalid sequences with U+FFFD, as bytes.decode("utf-8",
// "replace") does (one U+FFFD per maximal invalid subpart).
#pragma once
#include <string>
#include <string_view>

namespace velmora::core {

// Whether bytes.decode("utf-8") accepts the bytes (no overlongs, surrogates or code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 for any input bytes.
std::string utf8_replace(std::string_view bytes);

}  // namespace velmora::core
