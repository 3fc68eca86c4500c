// Control characters of outside text shown escaped; everything else left as it is.
#include <gtest/gtest.h>

#include "core/terminal_text.h"

using velmora::core::escape_controls;

TEST(EscapeControls, ShowsC0DelAndC1EscapedAndKeepsOtherText) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain name", "plain name"},
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},          // window title
        {"a\nWarnings: none\r", "a\\x0aWarnings: none\\x0d"},  // forged report lines
        {std::string("nul\0tab\t", 8), "nul\\x00tab\\x09"},
        {"del\x7f", "del\\x7f"},
        {"csi \xc2\x9b" "31m", "csi \\x9b31m"},                // C1 CSI (U+009B)
        {"\xc2\x80\xc2\x9f\xc2\xa0", "\\x80\\x9f\xc2\xa0"},  // U+00A0 is not a control
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
        {"\xed\xa0\x80 lone surrogate, \xc2", "\xed\xa0\x80 lone surrogate, \xc2"},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(escape_controls(in), out) << in;
}
