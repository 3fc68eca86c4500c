// Cheap quality scores of generated text: repetition, coherence, length and their blend.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::core {

// The figures of one text that the checks read, gathered in one pass.
struct TextCounts {
    size_t chars = 0;       // code points
    size_t words = 0;       // pieces of str.split()
    size_t word_chars = 0;  // code points inside words
    size_t full_stops = 0;
    size_t exclamations = 0;
    size_t questions = 0;
};
TextCounts count_text(std::string_view utf8);

// The words of a text as ids in text order: equal words share an id. With
// fold_ascii_case, an ASCII text's A-Z and a-z are the same letters (other text is taken
// as it is: lower-case it first).
std::vector<uint32_t> word_ids(std::string_view utf8, bool fold_ascii_case);
// Share of distinct word n-grams (compared word by word), scaled by 1.5 and capped at
// 1.0. n follows the host's slicing rules for any value, 0 and negative ones included.
double repetition_score(const std::vector<uint32_t> &word_ids, int64_t n);
// count_text and word_ids(text, true) of an ASCII text in one pass.
TextCounts count_ascii_words(std::string_view ascii, std::vector<uint32_t> &folded_ids);
// Punctuation density, average word length and sentence ends.
double coherence_score(const TextCounts &text);
// Answer length against the prompt length (10 words assumed for an empty prompt).
double length_score(size_t word_count, std::string_view prompt_utf8);

}  // namespace velmora::core
