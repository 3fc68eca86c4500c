// Reading figures out of Linux /proc/meminfo text.
#include "core/meminfo.h"

#include "core/text_parse.h"

namespace velmora::core {

std::optional<int64_t> meminfo_value(std::string_view line) {
    const auto fields = split_whitespace(line);
    if (fields.size() < 2) return std::nullopt;
    return parse_int(fields[1]);
}

std::optional<int64_t> meminfo_find(std::string_view text, std::string_view key) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (line.starts_with(key)) return meminfo_value(line);
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace velmora::core
