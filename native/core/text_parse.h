// Number and field parsing with the host's rules for int() and float() of a trimmed piece.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velmora::core {

// Leading and trailing white space removed.
std::string_view strip(std::string_view s);
// Pieces between separators (an empty text gives one empty piece), as str.split(sep).
std::vector<std::string_view> split(std::string_view s, char sep);
// Pieces between runs of white space, none empty, as str.split().
std::vector<std::string_view> split_whitespace(std::string_view s);

// A whole decimal integer with optional sign and surrounding white space (int(s)).
std::optional<int64_t> parse_int(std::string_view s);
// A whole decimal floating-point number (float(s)); "nan" and "inf" included.
std::optional<double> parse_float(std::string_view s);
// float(s) truncated towards zero to an integer (int(float(s))); none for nan, inf or overflow.
std::optional<int64_t> parse_float_truncated(std::string_view s);

}  // namespace velmora::core
