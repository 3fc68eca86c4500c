// Host-compatible number parsing used by the tool-output parsers, and memory figures in whole units.
#include <gtest/gtest.h>

#include "core/gpu_query.h"
#include "core/meminfo.h"
#include "core/text_parse.h"

using namespace velmora::core;

// Surrounding spaces are trimmed and an underscore between digits is accepted, while a decimal
// point, placeholder text, empty input and a value too large to fit all give an empty result.
TEST(TextParse, IntegersFollowHostRules) {
    EXPECT_EQ(parse_int(" 42 "), 42);
    EXPECT_EQ(parse_int("-7"), -7);
    EXPECT_EQ(parse_int("1_000"), 1000);
    EXPECT_FALSE(parse_int("4.0"));
    EXPECT_FALSE(parse_int("[N/A]"));
    EXPECT_FALSE(parse_int(""));
    EXPECT_FALSE(parse_int("99999999999999999999"));
}

// Truncation rather than rounding: 24564.0 gives 24564 and -1.9 gives -1, while nan and hex text
// give nothing.
TEST(TextParse, FloatsTruncateTowardsZero) {
    EXPECT_EQ(parse_float_truncated("24564.0"), 24564);
    EXPECT_EQ(parse_float_truncated("-1.9"), -1);
    EXPECT_FALSE(parse_float_truncated("nan"));
    EXPECT_FALSE(parse_float_truncated("0x10"));
}

// "1_0e1_0" reads as 10e10, that is 1e11, but an underscore next to e, the point or either end is
// refused.
TEST(TextParse, FloatsRefuseWhatTheHostRefuses) {
    EXPECT_EQ(parse_float("1_000.5"), 1000.5);
    EXPECT_EQ(parse_float("1_0e1_0"), 1e11);
    for (const char *bad : {"1_e5", "1e_5", "1._5", "1_.5", "_1", "1_", "nan(1)", "0x1p3", "1e", "."})
        EXPECT_FALSE(parse_float(bad)) << bad;
}

// The extra fifth field on the first line is tolerated, the blank line is dropped, and the "[N/A]"
// memory rejects the second row, leaving indices 0 and 2.
TEST(GpuInventory, SkipsShortAndUnparsableLines) {
    const auto rows = parse_gpu_inventory("0, RTX A, 24564.0, 8.6, extra\n\n1, B, [N/A], 7.5\n2, C, 8192, 8.9\n");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "RTX A");
    EXPECT_EQ(rows[0].vram_mb, 24564);
    EXPECT_EQ(rows[1].index, 2);
    EXPECT_EQ(rows[1].compute_capability, "8.9");
}

// The invalid byte \xff becomes U+FFFD (EF BF BD), and the leading \x1c, NBSP, EM SPACE and
// IDEOGRAPHIC SPACE are trimmed from the fields.
TEST(GpuInventory, TextIsDecodedThenStrippedAsTheHostDoes) {
    const auto rows = parse_gpu_inventory("\x1c" "0,\xc2\xa0Tesla\xff T4\xe2\x80\x83, 100, 7.5\xe3\x80\x80\n");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "Tesla\xef\xbf\xbd T4");
    EXPECT_EQ(rows[0].compute_capability, "7.5");
}

TEST(MemInfo, FindsFirstMatchingLine) {
    EXPECT_EQ(meminfo_find("MemFree: 1 kB\nMemTotal:   16315392 kB\n", "MemTotal:"), 16315392);
    EXPECT_FALSE(meminfo_find("MemFree: 1 kB\n", "MemTotal:"));
}

// Division rounds towards negative infinity: -1 gives -1 and -1025 gives -2, and INT64_MIN is an
// exact multiple of 1048576.
TEST(MemInfo, WholeUnitsRoundDownAsTheHostDoes) {
    EXPECT_EQ(floor_units(2047, 1024), 1);
    EXPECT_EQ(floor_units(0, 1024), 0);
    EXPECT_EQ(floor_units(-1, 1024), -1);
    EXPECT_EQ(floor_units(-1024, 1024), -1);
    EXPECT_EQ(floor_units(-1025, 1024), -2);
    EXPECT_EQ(floor_units(INT64_MIN, 1048576), INT64_MIN / 1048576);
}
