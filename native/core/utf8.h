// UTF-8 decoding that replaces invalid sequences with U+FFFD, as the host's
// bytes.decode("utf-8", "replace") does (one U+FFFD per maximal invalid subpart).
#pragma once
#include <string>
#include <string_view>

namespace velmora::core {

// Valid UTF-8 for any input bytes.
std::string utf8_replace(std::string_view bytes);

}  // namespace velmora::core
