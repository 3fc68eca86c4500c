// A fast reader for the small JSON objects of a chat stream (see json_reader.h).
#include "core/json_reader.h"

namespace velmora::core {

namespace {

// Deeper documents and longer numbers are left to the host (its recursion limit and its
// limit on integer digits decide them there).
constexpr int kMaxDepth = 64;
// The longest number text accepted, counted from the sign through the last exponent digit; a
// 65-character number makes parse() return false.
constexpr size_t kMaxNumberLength = 64;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at `p` (already known to be there and valid).
uint32_t hex4(const char *p) {
    uint32_t v = 0;
    // For example "00e9" gives ((0*16+0)*16+14)*16+9 = 233.
    for (int k = 0; k < 4; ++k) v = v * 16 + static_cast<uint32_t>(hex_value(p[k]));
    return v;
}

// Writes 1 to 4 bytes depending on the range; text() passes at most 0x10FFFF, the largest value a
// surrogate pair yields, so the four-byte branch covers everything above 0xFFFF.
void append_utf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

bool JsonDocument::parse(std::string_view text) {
    // Offsets are stored as uint32_t in JsonValue, so longer text could not be indexed.
    if (text.size() >= UINT32_MAX) return false;
    text_ = text;
    values_.clear();
    // Slot 0 is a placeholder so that an index of 0 can mean "none"; the root therefore always
    // lands at index 1.
    values_.push_back({});
    size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    // Depth counts container nesting from 0, so value() rejects any value nested more than
    // kMaxDepth containers deep.
    if (!value(i, 0)) return false;
    while (i < text.size() && is_space(text[i])) ++i;
    return i == text.size();
}

uint32_t JsonDocument::add(JsonValue::Kind kind, size_t begin) {
    values_.push_back({kind, false, static_cast<uint32_t>(begin), static_cast<uint32_t>(begin), 0, 0});
    return static_cast<uint32_t>(values_.size() - 1);
}

bool JsonDocument::value(size_t &i, int depth) {
    if (i >= text_.size() || depth > kMaxDepth) return false;
    const char c = text_[i];
    if (c == '"') return string(i);
    if (c == 't') return literal(i, "true");
    if (c == 'f') return literal(i, "false");
    if (c == 'n') return literal(i, "null");
    if (c == '-' || is_digit(c)) return number(i);
    if (c != '[' && c != '{') return false;

    const bool object = c == '{';
    // The container is added before its children, so its children always get higher indices than
    // it does.
    const uint32_t self = add(object ? JsonValue::Object : JsonValue::Array, i);
    const char close = object ? '}' : ']';
    ++i;
    uint32_t previous = 0;
    // Links a child just added after the ones before it.
    auto link = [&](uint32_t child) {
        if (previous) values_[previous].next = child;
        else values_[self].first = child;
        previous = child;
    };
    while (i < text_.size() && is_space(text_[i])) ++i;
    if (i < text_.size() && text_[i] == close) {
        // For arrays and objects, end is one past the closing bracket.
        values_[self].end = static_cast<uint32_t>(++i);
        return true;
    }
    while (true) {
        if (object) {
            if (i >= text_.size() || text_[i] != '"' || !string(i)) return false;
            // string() has just added the key as the last entry, and the key is linked before its
            // value.
            link(static_cast<uint32_t>(values_.size() - 1));
            while (i < text_.size() && is_space(text_[i])) ++i;
            if (i >= text_.size() || text_[i] != ':') return false;
            ++i;
            while (i < text_.size() && is_space(text_[i])) ++i;
        }
        // The child's index is taken before value() runs, because a nested container adds its own
        // descendants after itself.
        const uint32_t child = static_cast<uint32_t>(values_.size());
        if (!value(i, depth + 1)) return false;
        link(child);
        while (i < text_.size() && is_space(text_[i])) ++i;
        if (i >= text_.size()) return false;
        if (text_[i] == close) {
            values_[self].end = static_cast<uint32_t>(++i);
            return true;
        }
        // Anything other than a comma or the closing bracket, such as a trailing comma before the
        // close, makes the parse fail.
        if (text_[i] != ',') return false;
        ++i;
        while (i < text_.size() && is_space(text_[i])) ++i;
    }
}

bool JsonDocument::string(size_t &i) {
    // begin points just past the opening quote, so raw() returns only the content between the
    // quotes.
    const uint32_t self = add(JsonValue::String, i + 1);
    bool escaped = false;
    for (size_t k = i + 1; k < text_.size(); ++k) {
        const auto c = static_cast<unsigned char>(text_[k]);
        if (c == '"') {
            values_[self].end = static_cast<uint32_t>(k);
            values_[self].escaped = escaped;
            i = k + 1;
            return true;
        }
        if (c < 0x20) return false;  // the host reads strictly: no raw control characters
        if (c != '\\') continue;
        // Strings without any backslash skip decoding in text() and member(), which then compare
        // or copy the raw slice directly.
        escaped = true;
        if (++k >= text_.size()) return false;
        switch (text_[k]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                break;
            case 'u':
                // The four hex digits are only checked here; surrogate pairing is left to text().
                if (k + 4 >= text_.size()) return false;
                for (size_t h = 1; h <= 4; ++h)
                    if (hex_value(text_[k + h]) < 0) return false;
                k += 4;
                break;
            default:
                return false;
        }
    }
    return false;
}

bool JsonDocument::number(size_t &i) {
    const size_t begin = i;
    if (text_[i] == '-') ++i;
    if (i >= text_.size() || !is_digit(text_[i])) return false;  // "-Infinity" and such: the host's
    // A leading zero takes no more digits, so in "012" the number is "0" and the following '1'
    // then fails in the caller.
    if (text_[i] == '0') ++i;
    else
        while (i < text_.size() && is_digit(text_[i])) ++i;
    if (i < text_.size() && text_[i] == '.') {
        if (++i >= text_.size() || !is_digit(text_[i])) return false;
        while (i < text_.size() && is_digit(text_[i])) ++i;
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
        if (++i < text_.size() && (text_[i] == '+' || text_[i] == '-')) ++i;
        if (i >= text_.size() || !is_digit(text_[i])) return false;
        while (i < text_.size() && is_digit(text_[i])) ++i;
    }
    // Only reached after the full syntax has been checked, so an over-long number fails even if it
    // is well formed.
    if (i - begin > kMaxNumberLength) return false;
    values_[add(JsonValue::Number, begin)].end = static_cast<uint32_t>(i);
    return true;
}

bool JsonDocument::literal(size_t &i, std::string_view word) {
    if (text_.substr(i, word.size()) != word) return false;
    // word is one of "true", "false" or "null", so its first letter is enough to pick the kind.
    const auto kind = word[0] == 't' ? JsonValue::True : word[0] == 'f' ? JsonValue::False : JsonValue::Null;
    values_[add(kind, i)].end = static_cast<uint32_t>(i + word.size());
    i += word.size();
    return true;
}

const JsonValue *JsonDocument::member(const JsonValue &object, std::string_view key) const {
    if (object.kind != JsonValue::Object) return nullptr;
    const JsonValue *found = nullptr;
    std::string decoded;
    // Members come as key, value pairs, so each step goes from a key to its value and then to the
    // next key.
    for (uint32_t k = object.first; k; k = values_[values_[k].next].next) {
        const JsonValue &name = values_[k];
        // A key whose escapes cannot be decoded never matches.
        const bool same = name.escaped ? text(name, decoded) && decoded == key : raw(name) == key;
        // The loop keeps going after a match, so a later duplicate key replaces an earlier one.
        if (same) found = &values_[name.next];
    }
    return found;
}

bool JsonDocument::text(const JsonValue &string, std::string &out) const {
    const std::string_view s = raw(string);
    out.clear();
    if (!string.escaped) {
        out.assign(s);
        return true;
    }
    out.reserve(s.size());
    for (size_t k = 0; k < s.size(); ++k) {
        if (s[k] != '\\') {
            out += s[k];
            continue;
        }
        // string() ensured every backslash is followed by a character, so ++k stays inside s.
        const char e = s[++k];
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                // string() already confirmed that four hex digits follow the 'u'; k then advances
                // to the last of them.
                uint32_t cp = hex4(s.data() + k + 1);
                k += 4;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // Only a following low surrogate makes a pair; alone it has no UTF-8.
                    if (k + 6 >= s.size() || s.substr(k + 1, 2) != "\\u") return false;
                    const uint32_t low = hex4(s.data() + k + 3);
                    if (low < 0xDC00 || low > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    k += 6;
                }
                append_utf8(out, cp);
                break;
            }
            default: out += e; break;  // '"', '\\' and '/'
        }
    }
    return true;
}

}  // namespace velmora::core
