// Reading figures out of Linux /proc/meminfo text.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::core {

// The kB figure of a line such as "MemTotal:  16315392 kB" (its second field).
std::optional<int64_t> meminfo_value(std::string_view line);
// The figure of the first line that starts with `key` (such as "MemTotal:").
std::optional<int64_t> meminfo_find(std::string_view text, std::string_view key);

}  // namespace velmora::core
