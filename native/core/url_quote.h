// Percent-encoding of URL components with the host's urllib.parse.quote rules.
#pragma once
#include <string>
#include <string_view>

namespace velmora::core {

// Every byte except ASCII letters, digits, "_.-~" and the characters of `safe` becomes
// "%XX" (upper-case hex); a space becomes "%20".
std::string percent_encode(std::string_view bytes, std::string_view safe = "/");

}  // namespace velmora::core
