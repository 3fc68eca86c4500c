// One live GPU sample of the NVIDIA query tool: the command line run and the parsing of
// what it prints (CSV, no header, no units).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

inline constexpr double kGpuSampleTimeout = 3.0;

inline std::vector<std::string> gpu_sample_command() {
    return {"nvidia-smi", "--query-gpu=name,utilization.gpu,memory.total,memory.used,temperature.gpu,power.draw",
            "--format=csv,noheader,nounits"};
}

// The query's six figures, in the order they are read. Reading stops at the first figure
// that does not parse; the ones before it stay set.
struct GpuSample {
    std::optional<std::string> name;
    std::optional<double> util_percent;
    std::optional<int64_t> vram_total_mb;
    std::optional<int64_t> vram_used_mb;
    std::optional<double> vram_percent;
    std::optional<double> temp_c;
    std::optional<double> power_w;
};

// "name, utilization, memory total, memory used, temperature, power draw" from the first
// line (the first GPU; later lines are other GPUs). A line with fewer than six fields gives
// nothing. "[N/A]" reads as 0 for load, temperature and power; memory figures must parse.
GpuSample parse_gpu_sample(std::string_view output);

}  // namespace velmora::core
