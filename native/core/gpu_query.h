// The GPU inventory of the NVIDIA query tool: where the tool is looked for, the command
// lines run, and the parsing of what it prints (CSV, no header, no units).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

// Where the tool is looked for, in order: the first whose "--version" exits 0 is used.
inline constexpr const char *kGpuToolCandidates[] = {"nvidia-smi", "/usr/lib/wsl/lib/nvidia-smi",
                                                     "/usr/local/cuda/bin/nvidia-smi", "/usr/bin/nvidia-smi"};
inline constexpr double kGpuProbeTimeout = 5.0;
inline constexpr double kGpuInventoryTimeout = 10.0;

inline std::vector<std::string> gpu_probe_command(const std::string &tool) { return {tool, "--version"}; }
inline std::vector<std::string> gpu_inventory_command(const std::string &tool) {
    return {tool, "--query-gpu=index,name,memory.total,compute_cap", "--format=csv,noheader,nounits"};
}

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
