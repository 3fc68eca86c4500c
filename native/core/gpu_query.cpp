// Parsing of the GPU inventory printed by the NVIDIA query tool.
#include "core/gpu_query.h"

#include "core/text_parse.h"

namespace velmora::core {

std::vector<GpuRow> parse_gpu_inventory(std::string_view output) {
    std::vector<GpuRow> rows;
    for (std::string_view line : split(strip(output), '\n')) {
        std::vector<std::string_view> parts = split(line, ',');
        if (parts.size() < 4) continue;
        const auto index = parse_int(parts[0]);
        const auto vram = parse_float_truncated(parts[2]);
        if (!index || !vram) continue;
        rows.push_back({*index, std::string(strip(parts[1])), *vram, std::string(strip(parts[3]))});
    }
    return rows;
}

}  // namespace velmora::core
