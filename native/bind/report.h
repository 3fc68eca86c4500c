// Terminal reports built from host texts and written to sys.stdout in one piece.
#pragma once
#include <nanobind/nanobind.h>

namespace velmora::bind {
namespace nb = nanobind;

// Pieces are kept as host str objects, so a value's text reaches the host's stream exactly
// as str() or format() made it (lone surrogates of undecodable file names included); the
// stream alone decides how to encode it. Nothing is written until write().
class Report {
public:
    // A fixed UTF-8 text.
    Report &operator<<(const char *text);
    // str(value).
    Report &text_of(nb::handle value);
    // format(value, spec).
    Report &formatted(nb::handle value, const char *spec);
    // The whole report, in one write to sys.stdout.
    void write() const;

private:
    nb::list pieces_;
};

}  // namespace velmora::bind
