// Parsing of one live GPU sample printed by the NVIDIA query tool (CSV, no header, no units).
#include "core/gpu_sample.h"

#include <algorithm>
#include <vector>

#include "core/host_text.h"
#include "core/text_parse.h"

namespace velmora::core {

namespace {

std::optional<double> figure_or_zero(std::string_view piece) {
    // Only the exact text "[N/A]" counts as 0. Any other figure that does not parse yields
    // nothing, and the caller then stops reading.
    if (piece == "[N/A]") return 0.0;
    return parse_float(piece);
}

}  // namespace

GpuSample parse_gpu_sample(std::string_view output) {
    GpuSample sample;
    std::string_view line = strip_host(output);
    // Only the first line, which is the first GPU, is parsed.
    line = line.substr(0, line.find_first_of("\r\n"));
    std::vector<std::string_view> parts = split(line, ',');
    // Too few fields returns the sample with every member empty.
    if (parts.size() < 6) return sample;
    for (std::string_view &part : parts) part = strip_host(part);

    sample.name = std::string(parts[0]);
    if (!(sample.util_percent = figure_or_zero(parts[1]))) return sample;
    if (!(sample.vram_total_mb = parse_float_truncated(parts[2]))) return sample;
    if (!(sample.vram_used_mb = parse_float_truncated(parts[3]))) return sample;
    // The divisor is at least 1, so a total of 0 gives 0% instead of a division by zero; 2048 used
    // of 8192 gives 25.0.
    sample.vram_percent = 100.0 * static_cast<double>(*sample.vram_used_mb) /
                          static_cast<double>(std::max<int64_t>(*sample.vram_total_mb, 1));
    if (!(sample.temp_c = figure_or_zero(parts[4]))) return sample;
    sample.power_w = figure_or_zero(parts[5]);
    return sample;
}

}  // namespace velmora::core
