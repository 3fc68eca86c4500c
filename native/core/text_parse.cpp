// Number and field parsing with the host's rules for int() and float() of a trimmed piece.
#include "core/text_parse.h"

#include <cerrno>
#include <cmath>
#include <cctype>
#include <cstdlib>
#include <string>

namespace velmora::core {

namespace {
// Only these six ASCII bytes count as white space, so strip and both splits leave non-ASCII spaces
// in place.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The host accepts single underscores between decimal digits (not next to a sign, point
// or exponent); drop them when well placed.
std::optional<std::string> without_underscores(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            // An underscore is dropped only with a digit on each side: "1_000" gives "1000", while
            // "_1", "1_", "1__0" and "1_.5" give none.
            const bool ok = i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                            std::isdigit(static_cast<unsigned char>(s[i + 1]));
            if (!ok) return std::nullopt;
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}
}  // namespace

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Each separator ends a piece, so "a,,b" gives "a", "", "b", and a trailing separator leaves a
// trailing empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            pieces.push_back(s.substr(start));
            return pieces;
        }
        pieces.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> pieces;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        const size_t start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        // Trailing white space leaves an empty run at the end, which this check keeps out.
        if (i > start) pieces.push_back(s.substr(start, i - start));
    }
    return pieces;
}

std::optional<int64_t> parse_int(std::string_view s) {
    s = strip(s);
    std::optional<std::string> digits = without_underscores(s);
    if (!digits || digits->empty()) return std::nullopt;
    const char *begin = digits->c_str();
    size_t i = (*digits)[0] == '+' || (*digits)[0] == '-' ? 1 : 0;
    // A lone sign is rejected here, and the loop below rejects inner white space or any other
    // character, as in "1 2".
    if (i == digits->size()) return std::nullopt;
    for (size_t k = i; k < digits->size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>((*digits)[k]))) return std::nullopt;
    errno = 0;
    const long long v = std::strtoll(begin, nullptr, 10);
    // Only digits follow the sign, so strtoll reads the whole text; ERANGE marks a value outside
    // the long long range.
    if (errno == ERANGE) return std::nullopt;
    return v;
}

std::optional<double> parse_float(std::string_view s) {
    s = strip(s);
    std::optional<std::string> text = without_underscores(s);
    if (!text || text->empty()) return std::nullopt;
    // strtod also reads hexadecimal floats and "nan(...)", which the host's float() does not.
    if (text->find_first_of("xX(") != std::string::npos) return std::nullopt;
    char *end = nullptr;
    const double v = std::strtod(text->c_str(), &end);
    // strtod must consume the whole text, so "1.5e" or "2.0abc" gives none.
    if (end != text->c_str() + text->size()) return std::nullopt;
    return v;
}

std::optional<int64_t> parse_float_truncated(std::string_view s) {
    const std::optional<double> v = parse_float(s);
    // 9.2e18 is below 2^63, so the cast is defined for every value that passes, though values from
    // 9.2e18 up to 2^63 are refused too; the cast truncates, so -2.7 gives -2.
    if (!v || !std::isfinite(*v) || std::fabs(*v) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(*v);
}

}  // namespace velmora::core
