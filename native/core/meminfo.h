// System RAM: Linux /proc/meminfo (the file, the figures in it), macOS's sysctl, and
// memory figures in whole units.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::core {

// The whole text of /proc/meminfo; none when it cannot be opened (no /proc).
std::optional<std::string> read_meminfo_file();

// `amount` in whole `unit`s (unit > 0), rounded towards minus infinity as the host's //
// rounds, for every int64_t amount.
int64_t floor_units(int64_t amount, int64_t unit);

// The kB figure of a line such as "MemTotal:  16315392 kB" (its second field).
std::optional<int64_t> meminfo_value(std::string_view line);
// The figure of the first line that starts with `key` (such as "MemTotal:").
std::optional<int64_t> meminfo_find(std::string_view text, std::string_view key);

// System RAM in MB as read line by line: each "MemTotal:" line sets the total, each
// "MemAvailable:" line the used figure (total so far, 0 before any, minus available) and
// its percent of the total (divisor at least 1). Reading stops at the first such line
// whose figure does not parse; what was set before it stays.
struct MeminfoRam {
    std::optional<int64_t> total_mb;
    std::optional<int64_t> used_mb;
    std::optional<double> percent;
};
MeminfoRam meminfo_ram(std::string_view text);

// Total RAM in MB from /proc/meminfo's "MemTotal:" line; none when there is no such figure.
std::optional<int64_t> linux_total_ram_mb();
// Total RAM in MB from `sysctl -n hw.memsize` (5 s limit); none when it gives no figure.
std::optional<int64_t> darwin_total_ram_mb();

}  // namespace velmora::core
