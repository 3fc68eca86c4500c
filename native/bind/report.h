// Terminal reports built from host texts and written to sys.stdout in one piece.
#pragma once
#include <nanobind/nanobind.h>

namespace velmora::bind {
namespace nb = nanobind;

// Pieces are kept as host str objects, so a value's text reaches the host's stream as str()
// or format() made it (lone surrogates of undecodable file names included); the stream
// alone decides how to encode it. Values are outside text (model names, file names, GPU
// names): their control characters are shown escaped (\x1b), so that they cannot drive
// the terminal or forge report lines. Nothing is written until write().
class Report {
public:
    // A fixed UTF-8 text.
    Report &operator<<(const char *text);
    // str(value), escaped.
    Report &text_of(nb::handle value);
    // format(value, spec), escaped.
    Report &formatted(nb::handle value, const char *spec);
    // The whole report, in one write to sys.stdout.
    void write() const;

private:
    nb::list pieces_;
};

}  // namespace velmora::bind
