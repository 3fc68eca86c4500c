// System RAM: Linux /proc/meminfo, macOS's sysctl, and memory figures in whole units.
#include "core/meminfo.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/process.h"
#include "core/text_parse.h"

namespace velmora::core {

std::optional<std::string> read_meminfo_file() {
    std::ifstream file("/proc/meminfo");
    if (!file) return std::nullopt;
    std::stringstream text;
    // Reads the whole file through its buffer in one copy; an empty file gives an empty string,
    // not none.
    text << file.rdbuf();
    return text.str();
}

// Floors for negatives too: -1 with unit 1024 gives -((0)/1024) - 1 = -1, and -1025 gives
// -(1024/1024) - 1 = -2.
int64_t floor_units(int64_t amount, int64_t unit) {
    // amount + 1 keeps the negation of the most negative amount in range.
    return amount >= 0 ? amount / unit : -((-(amount + 1)) / unit) - 1;
}

std::optional<int64_t> meminfo_value(std::string_view line) {
    const auto fields = split_whitespace(line);
    if (fields.size() < 2) return std::nullopt;
    // The unit field ("kB") is not checked; a line with fewer than two fields gives none.
    return parse_int(fields[1]);
}

std::optional<int64_t> meminfo_find(std::string_view text, std::string_view key) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        // A prefix match, so the key must carry its colon to avoid matching longer names.
        if (line.starts_with(key)) return meminfo_value(line);
        // Past the last line (no trailing newline), end + 1 exceeds the size and ends the loop.
        start = end + 1;
    }
    return std::nullopt;
}

MeminfoRam meminfo_ram(std::string_view text) {
    MeminfoRam ram;
    // Lines end at "\n", "\r\n" or "\r", as a text-mode read sees them.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        // At the end of the text the two-character test sees too little, so the step is 1 and the
        // loop ends.
        start = end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
        const bool is_total = line.starts_with("MemTotal:");
        if (!is_total && !line.starts_with("MemAvailable:")) continue;
        const std::optional<int64_t> kb = meminfo_value(line);
        // A break, not continue: later lines go unread.
        if (!kb) break;
        // For example, 2047 kB floors to 1 MB.
        const int64_t mb = floor_units(*kb, 1024);
        if (is_total) {
            ram.total_mb = mb;
            continue;
        }
        // With MemAvailable before MemTotal, total is 0: 4000 available gives used -4000 and
        // percent -400000.
        const int64_t total = ram.total_mb.value_or(0);
        ram.used_mb = total - mb;
        ram.percent = 100.0 * static_cast<double>(*ram.used_mb) / static_cast<double>(std::max<int64_t>(total, 1));
    }
    return ram;
}

std::optional<int64_t> linux_total_ram_mb() {
    const std::optional<std::string> text = read_meminfo_file();
    if (!text) return std::nullopt;
    // The first MemTotal line counts here, while meminfo_ram keeps the last.
    const auto kb = meminfo_find(*text, "MemTotal:");
    if (!kb) return std::nullopt;
    return floor_units(*kb, 1024);
}

std::optional<int64_t> darwin_total_ram_mb() {
    const ProcessResult r = run_process({"sysctl", "-n", "hw.memsize"}, 5.0);
    // Only a normal exit is required; its exit status is not checked.
    if (r.outcome != ProcessResult::Outcome::Exited) return std::nullopt;
    const auto bytes = parse_int(r.out);
    if (!bytes) return std::nullopt;
    // 1048576 bytes is 1024 × 1024, one MB.
    return floor_units(*bytes, 1048576);
}

}  // namespace velmora::core
