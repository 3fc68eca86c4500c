// Parsing of the GPU inventory printed by the NVIDIA query tool.
#include "core/gpu_query.h"

#include "core/host_text.h"
#include "core/text_parse.h"
#include "core/utf8.h"

namespace velmora::core {

std::vector<GpuRow> parse_gpu_inventory(std::string_view output) {
    // Read as text first, so stripping sees the same white space as the host's str.strip().
    const std::string text = utf8_replace(output);
    std::vector<GpuRow> rows;
    for (std::string_view line : split(strip_host(text), '\n')) {
        std::vector<std::string_view> parts = split(line, ',');
        if (parts.size() < 4) continue;
        for (std::string_view &part : parts) part = strip_host(part);
        const auto index = parse_int(parts[0]);
        const auto vram = parse_float_truncated(parts[2]);
        if (!index || !vram) continue;
        rows.push_back({*index, std::string(parts[1]), *vram, std::string(parts[3])});
    }
    return rows;
}

}  // namespace velmora::core
