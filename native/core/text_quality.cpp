// Cheap quality scores of generated text: repetition, coherence, length and their blend.
#include "core/text_quality.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/host_text.h"

namespace velmora::core {

namespace {

// Eight ASCII bytes at a time: masks with the high bit of each matching byte set.
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// `n` (1 to 8) bytes of `s` from `at`, the rest of the eight filled with `pad`.
uint64_t load(std::string_view s, size_t at, size_t n, unsigned char pad) {
    uint64_t x;
    if (at + 8 <= s.size()) {
        std::memcpy(&x, s.data() + at, 8);
        if (n == 8) return x;
        const uint64_t keep = (uint64_t{1} << (8 * n)) - 1;
        return (x & keep) | (kOnes * pad & ~keep);
    }
    x = kOnes * pad;
    std::memcpy(&x, s.data() + at, std::min(n, s.size() - at));
    return x;
}
uint64_t load(std::string_view s, size_t at, unsigned char pad) { return load(s, at, 8, pad); }
uint64_t equal_bytes(uint64_t x, unsigned char c) {
    const uint64_t t = x ^ (kOnes * c);
    return ~(((t & ~kHighs) + ~kHighs) | t) & kHighs;
}
// Bytes in lo..hi; every byte of x must be below 0x80.
uint64_t bytes_between(uint64_t x, unsigned char lo, unsigned char hi) {
    const uint64_t at_least_lo = (x + kOnes * (0x80 - lo)) & kHighs;
    const uint64_t above_hi = (x + kOnes * (0x7F - hi)) & kHighs;
    return at_least_lo & ~above_hi;
}
uint64_t ascii_spaces(uint64_t x) { return bytes_between(x, '\t', '\r') | bytes_between(x, 0x1C, ' '); }
size_t count_marked(uint64_t mask) { return static_cast<size_t>(((mask >> 7) * kOnes) >> 56); }
uint64_t fold_ascii(uint64_t x) { return x | (bytes_between(x, 'A', 'Z') >> 2); }

// One pass over ASCII text, eight bytes at a time: the counts, and with kWords each word
// handed to `visit` in order.
template <bool kWords, typename Visit>
TextCounts scan_ascii(std::string_view s, Visit &&visit) {
    TextCounts c;
    c.chars = s.size();
    size_t spaces = 0;
    uint64_t space_before = kHighs;  // the text starts as if after white space
    size_t start = 0;
    for (size_t i = 0; i < s.size(); i += 8) {
        const uint64_t x = load(s, i, ' ');  // the end reads as white space
        const uint64_t space = ascii_spaces(x);
        const uint64_t previous = (space << 8) | (space_before >> 56);
        const uint64_t starts = ~space & previous & kHighs;
        spaces += count_marked(space);
        c.words += count_marked(starts);
        c.full_stops += count_marked(equal_bytes(x, '.'));
        c.exclamations += count_marked(equal_bytes(x, '!'));
        c.questions += count_marked(equal_bytes(x, '?'));
        if constexpr (kWords) {
            for (uint64_t edges = (space ^ previous) & kHighs; edges; edges &= edges - 1) {
                const uint64_t bit = edges & (0 - edges);
                const size_t at = i + static_cast<size_t>(std::countr_zero(bit)) / 8;
                if (starts & bit) start = at;
                else visit(s.substr(start, at - start));
            }
        }
        space_before = space;
    }
    if constexpr (kWords)
        if (!(space_before >> 63)) visit(s.substr(start));  // a word runs to the very end
    spaces -= (8 - s.size() % 8) % 8;                       // less the padding
    c.word_chars = c.chars - spaces;
    return c;
}

// Open-addressing tables of a power-of-two size at most half full; a hash picks its home
// slot by its top bits (the well-mixed ones of a multiplicative hash).
struct TableShape {
    size_t size;
    int shift;
    size_t home(uint64_t hash) const { return static_cast<size_t>(hash >> shift); }
};
TableShape table_for(size_t items) {
    int bits = 4;
    while ((size_t{1} << bits) < items * 2) ++bits;
    return {size_t{1} << bits, 64 - bits};
}

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;

// Words of a text as keys, optionally with ASCII letters folded to lower case (ASCII text
// only). Eight bytes are read at a time, within the text; most words fit in the first eight.
struct Word {
    size_t start, size;
    uint64_t head;    // the first eight bytes, zero-padded
    uint64_t second;  // the next eight, zero-padded (0 for a short word)
    uint64_t hash;
};

class WordKeys {
public:
    WordKeys(std::string_view text, bool fold_case) : text_(text), fold_case_(fold_case) {}

    Word key(std::string_view word) const {
        Word w{static_cast<size_t>(word.data() - text_.data()), word.size(), 0, 0, 0};
        w.head = chunk(w, 0);
        w.hash = (w.head ^ w.size) * kGolden;
        if (w.size <= 8) return w;
        w.second = chunk(w, 8);
        w.hash = (std::rotl(w.hash, 29) ^ w.second) * kGolden;
        for (size_t at = 16; at < w.size; at += 8) w.hash = (std::rotl(w.hash, 29) ^ chunk(w, at)) * kGolden;
        return w;
    }
    bool same(const Word &a, const Word &b) const {
        if (a.hash != b.hash || a.size != b.size || a.head != b.head || a.second != b.second) return false;
        for (size_t at = 16; at < a.size; at += 8)
            if (chunk(a, at) != chunk(b, at)) return false;
        return true;
    }

private:
    uint64_t chunk(const Word &w, size_t at) const {
        const uint64_t x = load(text_, w.start + at, std::min<size_t>(8, w.size - at), 0);
        return fold_case_ ? fold_ascii(x) : x;
    }
    std::string_view text_;
    bool fold_case_;
};

// Gives each distinct word an id, in order of first appearance.
class Interner {
public:
    explicit Interner(const WordKeys &keys) : keys_(keys), shape_(table_for(512)), slots_(shape_.size) {}

    void add(std::string_view text) {
        // Ids and window starts are 32-bit: beyond that a text cannot be scored.
        if (ids.size() >= UINT32_MAX - 1) throw std::length_error("text has too many words to score");
        const Word word = keys_.key(text);
        for (size_t at = shape_.home(word.hash);; at = (at + 1) & mask()) {
            if (slots_[at] == 0) break;
            if (keys_.same(first_seen_[slots_[at] - 1], word)) {
                ids.push_back(slots_[at] - 1);
                return;
            }
        }
        ids.push_back(static_cast<uint32_t>(first_seen_.size()));
        first_seen_.push_back(word);
        if (first_seen_.size() * 2 > slots_.size()) {  // keep the table at most half full
            shape_ = table_for(first_seen_.size());
            slots_.assign(shape_.size, 0);
            for (uint32_t id = 0; id < first_seen_.size(); ++id) place(first_seen_[id].hash, id);
        } else {
            place(word.hash, ids.back());
        }
    }

    std::vector<uint32_t> ids;  // one per word added

private:
    size_t mask() const { return slots_.size() - 1; }
    void place(uint64_t hash, uint32_t id) {
        size_t at = shape_.home(hash);
        while (slots_[at] != 0) at = (at + 1) & mask();
        slots_[at] = id + 1;
    }
    const WordKeys &keys_;
    TableShape shape_;
    std::vector<Word> first_seen_;  // by id
    std::vector<uint32_t> slots_;   // id + 1, 0 = free
};

bool same_ids(const uint32_t *a, const uint32_t *b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Distinct windows of `width` ids among those starting at 0 .. count-1, for windows too
// wide to pack into one integer: a rolling hash finds the slot, equal ids decide. Slots
// hold only the start, which keeps the table small; the slots of the next few windows are
// fetched ahead, as their hashes are known.
uint64_t distinct_hashed_windows(const std::vector<uint32_t> &ids, size_t count, size_t width) {
    constexpr uint64_t kBase = kGolden;
    constexpr size_t kAhead = 8;
    uint64_t top_power = 1;  // kBase^(width-1), mod 2^64
    for (size_t k = 1; k < width; ++k) top_power *= kBase;
    auto value = [&](size_t i) { return ids[i] + uint64_t{1}; };

    const TableShape shape = table_for(count);
    std::vector<uint32_t> slots(shape.size, 0);  // start + 1, 0 = free
    const size_t mask = shape.size - 1;

    uint64_t rolling = 0;  // hash of the window at `hashed`
    size_t hashed = 0;
    for (size_t k = 0; k < width; ++k) rolling = rolling * kBase + value(k);
    std::array<size_t, kAhead> homes{};  // home slots of the windows start .. start+kAhead-1
    auto hash_next = [&] {
        if (hashed > 0) rolling = (rolling - value(hashed - 1) * top_power) * kBase + value(hashed + width - 1);
        const size_t home = shape.home(rolling * kGolden);
        __builtin_prefetch(&slots[home]);
        homes[hashed++ % kAhead] = home;
    };
    while (hashed < std::min(count, kAhead)) hash_next();

    uint64_t distinct = 0;
    for (size_t start = 0; start < count; ++start) {
        const size_t home = homes[start % kAhead];
        if (hashed < count) hash_next();
        const uint32_t *window = ids.data() + start;
        for (size_t at = home;; at = (at + 1) & mask) {
            if (slots[at] == 0) {
                slots[at] = static_cast<uint32_t>(start + 1);
                ++distinct;
                break;
            }
            if (same_ids(window, ids.data() + slots[at] - 1, width)) break;
        }
    }
    return distinct;
}

// The same count where a window's ids, `bits` each, fit side by side in fewer than 64 bits:
// the packed window is its own exact key. Few possible keys are marked in a bitmap; more
// go to a table of keys.
uint64_t distinct_packed_windows(const std::vector<uint32_t> &ids, size_t count, size_t width, int bits) {
    const int key_bits = static_cast<int>(width) * bits;
    const uint64_t key_mask = (uint64_t{1} << key_bits) - 1;
    auto key_before = [&](size_t start) {  // the first width - 1 ids of the window at start
        uint64_t key = 0;
        for (size_t k = 0; k + 1 < width; ++k) key = (key << bits) | ids[start + k];
        return key;
    };
    auto next_key = [&](uint64_t key, size_t start) { return ((key << bits) | ids[start + width - 1]) & key_mask; };

    uint64_t distinct = 0;
    uint64_t key = key_before(0);
    if (key_bits <= 16 || (uint64_t{1} << key_bits) <= 64 * uint64_t{count}) {
        std::vector<uint64_t> seen((size_t{1} << key_bits) / 64 + 1, 0);
        for (size_t start = 0; start < count; ++start) {
            key = next_key(key, start);
            const uint64_t bit = uint64_t{1} << (key & 63);
            distinct += (seen[key >> 6] & bit) == 0;
            seen[key >> 6] |= bit;
        }
        return distinct;
    }
    constexpr uint64_t kFree = UINT64_MAX;  // no key: they stay below 2^63
    constexpr size_t kAhead = 8;
    const TableShape shape = table_for(count);
    const size_t mask = shape.size - 1;
    std::vector<uint64_t> slots(shape.size, kFree);
    auto home = [&](uint64_t k) { return shape.home(k * kGolden); };
    uint64_t ahead = key;  // the key of the window kAhead starts on, once there
    size_t ahead_start = 0;
    for (size_t start = 0; start < count; ++start) {
        for (; ahead_start < count && ahead_start <= start + kAhead; ++ahead_start) {
            ahead = next_key(ahead, ahead_start);
            __builtin_prefetch(&slots[home(ahead)]);
        }
        key = next_key(key, start);
        for (size_t at = home(key);; at = (at + 1) & mask) {
            if (slots[at] == kFree) {
                slots[at] = key;
                ++distinct;
                break;
            }
            if (slots[at] == key) break;
        }
    }
    return distinct;
}

// Distinct windows of `width` ids among those starting at 0 .. count-1.
uint64_t distinct_windows(const std::vector<uint32_t> &ids, size_t count, size_t width) {
    if (count == 0) return 0;
    uint32_t largest = 0;
    for (size_t i = 0; i < count + width - 1; ++i) largest = std::max(largest, ids[i]);
    const int bits = std::max(1, static_cast<int>(std::bit_width(largest)));
    if (width * static_cast<size_t>(bits) < 64) return distinct_packed_windows(ids, count, width, bits);
    return distinct_hashed_windows(ids, count, width);
}

}  // namespace

TextCounts count_text(std::string_view s) {
    if (is_ascii(s)) return scan_ascii<false>(s, [](std::string_view) {});
    TextCounts c;
    bool after_space = true;
    size_t spaces = 0;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        c.full_stops += b == '.';
        c.exclamations += b == '!';
        c.questions += b == '?';
        const bool space = next_is_host_space(s, i);
        ++c.chars;
        spaces += space;
        c.words += after_space && !space;
        after_space = space;
    }
    c.word_chars = c.chars - spaces;
    return c;
}

std::vector<uint32_t> word_ids(std::string_view utf8, bool fold_ascii_case) {
    const bool ascii = is_ascii(utf8);
    const WordKeys keys(utf8, fold_ascii_case && ascii);
    Interner interner(keys);
    auto add = [&](std::string_view word) { interner.add(word); };
    if (ascii) scan_ascii<true>(utf8, add);
    else for_each_host_word(utf8, add);
    return std::move(interner.ids);
}

TextCounts count_ascii_words(std::string_view ascii, std::vector<uint32_t> &folded_ids) {
    const WordKeys keys(ascii, true);
    Interner interner(keys);
    const TextCounts counts = scan_ascii<true>(ascii, [&](std::string_view word) { interner.add(word); });
    folded_ids = std::move(interner.ids);
    return counts;
}

double repetition_score(const std::vector<uint32_t> &ids, int64_t n) {
    const uint64_t n_words = ids.size();
    if (n >= 0 && n_words <= static_cast<uint64_t>(n)) return 1.0;
    uint64_t total, unique;
    if (n > 0) {
        total = n_words - static_cast<uint64_t>(n) + 1;
        unique = distinct_windows(ids, total, static_cast<size_t>(n));
    } else {
        // A slice words[i:i+n] with n <= 0 is the window of n_words - k words for the
        // first k starts (k = -n) and empty for the n_words + 1 starts after them.
        const uint64_t k = 0 - static_cast<uint64_t>(n);
        total = n_words + k + 1;
        unique = 1 + (n_words > k ? distinct_windows(ids, k, n_words - k) : 0);
    }
    const double scaled = static_cast<double>(unique) / static_cast<double>(total) * 1.5;
    return scaled < 1.0 ? scaled : 1.0;
}

double coherence_score(const TextCounts &t) {
    const double tenth = static_cast<double>(t.chars) / 10;
    if (static_cast<double>(t.questions) > tenth) return 0.3;
    if (static_cast<double>(t.exclamations) > tenth) return 0.3;
    if (t.words == 0) return 0.0;
    const double avg_len = static_cast<double>(t.word_chars) / static_cast<double>(t.words);
    if (avg_len < 2 || avg_len > 15) return 0.5;
    return t.full_stops + t.exclamations + t.questions > 0 ? 1.0 : 0.7;
}

double length_score(size_t word_count, std::string_view prompt_utf8) {
    if (word_count < 3) return 0.3;
    if (word_count > 2000) return 0.7;
    const size_t prompt_words = prompt_utf8.empty() ? 10 : std::max<size_t>(count_text(prompt_utf8).words, 1);
    const double ratio = static_cast<double>(word_count) / static_cast<double>(prompt_words);
    if (ratio < 0.5) return 0.5;
    if (ratio > 100) return 0.7;
    return 1.0;
}

}  // namespace velmora::core
