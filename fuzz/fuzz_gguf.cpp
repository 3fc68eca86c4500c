// libFuzzer target of the GGUF header parser (metadata and tensor infos): any input must parse
// or fail cleanly, with the same outcome whatever the buffering, and a value that reads must
// consume what skipping it does.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/byte_reader.h"
#include "core/gguf.h"
#include "core/gguf_tensors.h"
#include "core/utf8.h"

using namespace velmora::core;

namespace {

// The header (metadata, tensor-info summary and the facts drawn from them) rendered as
// text, or the failure message.
std::string outcome(std::string_view data, size_t capacity, bool exact) {
    MemorySource source(data, exact);
    ByteReader in(source, capacity);
    try {
        const GgufHeader header = gguf_read_header(in);
        std::string out;
        for (const auto &[key, value] : header.metadata) {
            out += key + '=' + std::to_string(value.index()) + ':';
            if (const auto *text = std::get_if<std::string>(&value)) out += *text;
            else if (const auto *real = std::get_if<double>(&value)) out += std::to_string(*real);
            else if (const auto *flag = std::get_if<bool>(&value)) out += *flag ? "1" : "0";
            else if (const auto *u = std::get_if<uint64_t>(&value)) out += std::to_string(*u);
            else out += std::to_string(std::get<int64_t>(value));
            out += '\n';
        }
        const GgufTensorSummary &t = header.tensors;
        for (const uint64_t figure : {t.n_params, t.info_end, t.data_offset, t.data_end, t.embedding_rows})
            out += std::to_string(figure) + ' ';
        const GgufFacts facts = gguf_header_facts(header);
        out += (t.data_end_known ? "known " : "unknown ") + facts.quantisation + ' ' + facts.size_label + ' ' +
               std::to_string(facts.vocab_size) + ' ' + std::to_string(facts.context_length) +
               (facts.has_chat_template ? " chat\n" : "\n");
        return out;
    } catch (const std::runtime_error &e) {
        return std::string("error: ") + e.what();
    }
}

// The position after reading (or skipping) one value of `type` from an exact stream, or
// SIZE_MAX after a failure.
size_t consumed(std::string_view data, uint32_t type, bool skip) {
    MemorySource source(data, true);
    ByteReader in(source, 64);
    try {
        if (skip) gguf_skip_value(in, type);
        else gguf_read_value(in, type);
    } catch (const std::runtime_error &) {
        return SIZE_MAX;
    }
    return source.position();
}

bool valid_utf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<uint8_t>(s[i]);
        const size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    const std::string_view data(reinterpret_cast<const char *>(bytes), size);
    // A buffer larger than any input (-max_len) stands for the file reader's.
    const std::string buffered = outcome(data, 1 << 13, false);
    if (outcome(data, 13, false) != buffered || outcome(data, 1 << 13, true) != buffered) abort();
    if (!valid_utf8(utf8_replace(data))) abort();
    if (size > 0) {
        const uint32_t type = bytes[0] % 15;  // a few unknown ids too
        const size_t read = consumed(data.substr(1), type, false);
        if (read != SIZE_MAX && read != consumed(data.substr(1), type, true)) abort();
    }
    return 0;
}
