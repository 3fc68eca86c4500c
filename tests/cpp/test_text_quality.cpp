// Word splitting with the host's white space, and the quality scores built on it.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/host_text.h"
#include "core/text_quality.h"

using namespace velmora::core;

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    for_each_host_word(text, [&](std::string_view w) { words.emplace_back(w); });
    return words;
}

TEST(HostText, SplitsAtEveryKindOfHostWhiteSpace) {
    // NBSP, EM SPACE, IDEOGRAPHIC SPACE, NEL and the ASCII separators \x1c-\x1f all split;
    // ZERO WIDTH SPACE (U+200B) and a lone surrogate's three bytes do not.
    const std::string text = "a\u00a0b\u2003c\u3000d\u0085e\x1c" "f\x1f" "g\u200bh \xed\xa0\x80 ";
    EXPECT_EQ(words_of(text), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g\u200bh", "\xed\xa0\x80"}));
    EXPECT_TRUE(words_of(" \t\n\u2028 ").empty());
    EXPECT_EQ(strip_host("\u00a0 x y\u3000\n"), "x y");
}

TEST(TextQuality, CountsCodePointsWordsAndSentenceMarks) {
    for (const std::string text : {"Hi there. Yes!", "H\u00ef th\u00e9re. Y\u00e9s!"}) {
        const TextCounts c = count_text(text);
        EXPECT_EQ(c.chars, 14u);
        EXPECT_EQ(c.words, 3u);
        EXPECT_EQ(c.word_chars, 12u);
        EXPECT_EQ(c.full_stops + c.exclamations + c.questions, 2u);
    }
    // Longer than one eight-byte step, ending in a word, with a word across the steps.
    const TextCounts c = count_text("  alpha\tbetagamma?? delta");
    EXPECT_EQ(c.words, 3u);
    EXPECT_EQ(c.word_chars, 21u);
    EXPECT_EQ(c.questions, 2u);
}

TEST(TextQuality, RepetitionCountsDistinctNgramsWordByWord) {
    std::string repeated;
    for (int i = 0; i < 5; ++i) repeated += "The cat SAT down ";
    EXPECT_DOUBLE_EQ(repetition_score(word_ids(repeated, true), 4), 4.0 / 17 * 1.5);
    EXPECT_EQ(repetition_score(word_ids("one two three four", true), 4), 1.0);
    // Words that share a long prefix are still different words.
    EXPECT_EQ(repetition_score(word_ids("abcdefghij1 abcdefghij2 abcdefghij1 abcdefghij3", true), 1), 1.0);
    // n <= 0 follows the host's slices: n = 0 gives len + 1 empty n-grams.
    EXPECT_DOUBLE_EQ(repetition_score(word_ids("a b c", true), 0), 1.0 / 4 * 1.5);
}

TEST(TextQuality, RepetitionMatchesAPlainCountForAnyVocabulary) {
    // Small vocabularies pack n-grams into bitmap bits, larger ones into exact table keys,
    // the largest fall back to hashed windows: all must count the same distinct n-grams.
    std::mt19937 rng(3);
    for (const uint32_t vocabulary : {2u, 40u, 5000u, 300000u}) {
        std::string text;
        std::uniform_int_distribution<uint32_t> pick(0, vocabulary - 1);
        for (int i = 0; i < 4000; ++i) text += "W" + std::to_string(i < 2000 ? pick(rng) : i % 7) + " ";
        const std::vector<uint32_t> ids = word_ids(text, true);
        for (const int64_t n : {1, 2, 4, 7}) {
            std::set<std::vector<uint32_t>> distinct;
            for (size_t i = 0; i + n <= ids.size(); ++i) distinct.emplace(ids.begin() + i, ids.begin() + i + n);
            const double ratio = static_cast<double>(distinct.size()) / static_cast<double>(ids.size() - n + 1);
            EXPECT_EQ(repetition_score(ids, n), std::min(1.0, ratio * 1.5)) << vocabulary << " " << n;
        }
    }
}

TEST(TextQuality, BoundsAreStrict) {
    TextCounts two_letter_words{5, 2, 4, 1, 0, 0};  // "ab c." averages exactly 2
    EXPECT_EQ(coherence_score(two_letter_words), 1.0);
    EXPECT_EQ(coherence_score(TextCounts{20, 3, 17, 0, 0, 3}), 0.3);
    EXPECT_EQ(length_score(5, ""), 1.0);  // ratio exactly 0.5
    EXPECT_EQ(length_score(4, ""), 0.5);
    EXPECT_EQ(length_score(300, "a b c"), 1.0);  // ratio exactly 100
    EXPECT_EQ(length_score(301, "a b c"), 0.7);
    EXPECT_EQ(length_score(2000, "a b c d e f g h i j k l m n o p q r s t"), 1.0);
    EXPECT_EQ(length_score(2001, ""), 0.7);
}
