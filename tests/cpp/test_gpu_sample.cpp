// The live GPU sample line of the NVIDIA query tool, and /proc/meminfo RAM figures.
#include <gtest/gtest.h>

#include "core/gpu_sample.h"
#include "core/meminfo.h"

using namespace velmora::core;

// Feeds parse_gpu_sample with comma-separated query lines and meminfo_ram with /proc/meminfo text.
// The tests check which figures each parser fills, which it leaves empty, and how a field or line
// that fails to parse ends the scan while the values read before it are kept.
TEST(GpuSample, ReadsTheFirstGpuWithUnavailableFieldsAsZero) {
    const GpuSample s = parse_gpu_sample("GPU A, 35, 24564, 1200, 45, [N/A]\nGPU B, 1, 8192, 10, 30, 50.5\n");
    EXPECT_EQ(s.name, "GPU A");
    EXPECT_EQ(s.util_percent, 35.0);
    EXPECT_EQ(s.vram_total_mb, 24564);
    EXPECT_EQ(s.vram_used_mb, 1200);
    // The percentage comes from used over total: 1200 / 24564 * 100 is about 4.885.
    EXPECT_NEAR(*s.vram_percent, 4.885, 1e-3);
    EXPECT_EQ(s.temp_c, 45.0);
    // An [N/A] power reading becomes 0, not an empty value.
    EXPECT_EQ(s.power_w, 0.0);
}

TEST(GpuSample, StopsAtTheFirstFieldThatDoesNotParse) {
    const GpuSample s = parse_gpu_sample("GPU A, [N/A], [N/A], 1200, 45, 100");
    EXPECT_EQ(s.name, "GPU A");
    // An [N/A] utilisation reads as 0, but the [N/A] total after it ends parsing, so every later
    // field stays empty, even the valid temperature.
    EXPECT_EQ(s.util_percent, 0.0);
    EXPECT_FALSE(s.vram_total_mb);
    EXPECT_FALSE(s.temp_c);
    EXPECT_FALSE(parse_gpu_sample("GPU A, 1, 2, 3, 4\nGPU B, 1, 2, 3, 4").name);  // five fields per line
    EXPECT_EQ(parse_gpu_sample("X, 0, 0, 0, 20, 7").vram_percent, 0.0);         // divisor at least 1
}

TEST(MeminfoRam, TotalUsedAndPercentInMegabytes) {
    const MeminfoRam ram = meminfo_ram("MemTotal:       16384000 kB\nMemFree:  100 kB\nMemAvailable:    8192000 kB\n");
    // 16384000 kB / 1024 = 16000 MB; used is the total minus MemAvailable, 16000 - 8000, and
    // MemFree plays no part.
    EXPECT_EQ(ram.total_mb, 16000);
    EXPECT_EQ(ram.used_mb, 8000);
    EXPECT_EQ(ram.percent, 50.0);
}

TEST(MeminfoRam, KeepsWhatWasReadBeforeABadLine) {
    const MeminfoRam ram = meminfo_ram("MemTotal: 2048 kB\r\nMemAvailable: lots\nMemTotal: 4096 kB\n");
    // The first MemTotal, 2048 kB or 2 MB, is kept despite its CRLF; the unreadable MemAvailable
    // stops the scan, so the second MemTotal is never read, and used and percent stay empty.
    EXPECT_EQ(ram.total_mb, 2);
    EXPECT_FALSE(ram.used_mb);
    EXPECT_FALSE(ram.percent);
}
