// Percent-encoding of URL components.
#include <gtest/gtest.h>

#include "core/url_quote.h"

using velmora::core::percent_encode;

TEST(UrlQuote, KeepsUnreservedAndSafeCharacters) {
    EXPECT_EQ(percent_encode("AZaz09_.-~/"), "AZaz09_.-~/");
    // With no second argument the slash is kept, while an empty second argument makes it encoded.
    EXPECT_EQ(percent_encode("a/b", ""), "a%2Fb");
}

TEST(UrlQuote, EncodesEverythingElseAsUpperCaseHex) {
    EXPECT_EQ(percent_encode("rust & c++ 2024?"), "rust%20%26%20c%2B%2B%202024%3F");
    // Each UTF-8 byte is encoded on its own, so é becomes %C3%A9.
    EXPECT_EQ(percent_encode("caf\xc3\xa9"), "caf%C3%A9");
    EXPECT_EQ(percent_encode(std::string_view("\0%", 2)), "%00%25");
}
