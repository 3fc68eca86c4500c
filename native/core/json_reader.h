// A fast reader for the small JSON objects of a chat stream. It accepts only what the
// host's json.loads accepts and reads the same values from it; anything it is not sure of
// (NaN and Infinity, very long numbers, deep nesting, lone surrogate escapes) it declines,
// so that the caller can hand that text to the host instead.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core {

struct JsonValue {
    enum Kind : uint8_t { Null, False, True, Number, String, Array, Object };
    Kind kind;
    bool escaped;        // a string holding backslash escapes
    uint32_t begin, end;  // the value's text; for a string, between the quotes
    uint32_t next;        // the next sibling (0: none); an object's members are key, value, key, value, ...
    uint32_t first;       // an array's or object's first child (0: none)
};

class JsonDocument {
public:
    // Reads `text` as one JSON value with optional white space around it. False when the
    // host might answer differently (an error, or a value this reader does not take).
    bool parse(std::string_view text);

    const JsonValue &root() const { return values_[1]; }
    // The value of an object's member `key` (the last one when a key repeats, as the host
    // keeps it), or null when there is none.
    const JsonValue *member(const JsonValue &object, std::string_view key) const;
    // An array's first element, or null when it is empty.
    const JsonValue *first(const JsonValue &array) const {
        return array.first ? &values_[array.first] : nullptr;
    }
    // A string value's text as UTF-8, escapes resolved; false for escapes that give no
    // UTF-8 (lone surrogates), which the caller leaves to the host.
    bool text(const JsonValue &string, std::string &out) const;
    std::string_view raw(const JsonValue &value) const { return text_.substr(value.begin, value.end - value.begin); }

private:
    bool value(size_t &i, int depth);
    bool string(size_t &i);
    bool number(size_t &i);
    bool literal(size_t &i, std::string_view word);
    uint32_t add(JsonValue::Kind kind, size_t begin);

    std::string_view text_;
    std::vector<JsonValue> values_;  // [0] unused, so that 0 means "none"
    std::vector<uint32_t> last_child_;
};

}  // namespace velmora::core
