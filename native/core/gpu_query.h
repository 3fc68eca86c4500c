// Parsing of the GPU inventory printed by the NVIDIA query tool (CSV, no header, no units).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

struct GpuRow {
    int64_t index;
    std::string name;
    int64_t vram_mb;
    std::string compute_capability;
};

// One row per line of "index, name, memory.total, compute_cap", texts as valid UTF-8 (invalid
// bytes become U+FFFD) stripped as the host strips them. Lines with fewer than four
// fields are skipped, extra fields ignored. A line whose index or memory figure does not
// parse (some GPUs print "[N/A]") is skipped too, so the other GPUs are still reported.
std::vector<GpuRow> parse_gpu_inventory(std::string_view output);

}  // namespace velmora::core
