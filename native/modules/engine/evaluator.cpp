// velmora.engine.evaluator: cheap quality scores of generated text, without a model.
#include <string_view>
#include <vector>

#include "bind/module.h"
#include "core/host_text.h"
#include "core/text_quality.h"

namespace {

// The module's own checks, to tell whether the host has replaced any of them.
nb::handle own_repetition, own_coherence, own_length;

// The UTF-8 of a host str and whatever owns its bytes. Lone surrogates, which strict
// UTF-8 refuses, keep their three-byte form so that every character still counts once.
struct Utf8 {
    nb::object owner;
    std::string_view view;
};

Utf8 utf8_of(nb::handle text) {
    Py_ssize_t size = 0;
    if (const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size))
        return {nb::borrow(text), {data, static_cast<size_t>(size)}};
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) bind::raise_pending();
    PyErr_Clear();
    nb::object bytes = bind::checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    char *data = nullptr;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) < 0) bind::raise_pending();
    return {bytes, {data, static_cast<size_t>(size)}};
}

// n-gram repetition of the lower-cased words. ASCII text is folded natively; other text
// is lower-cased by the host (full Unicode case mapping: one character may become two).
double repetition(nb::handle text, std::string_view utf8, int64_t n) {
    if (core::is_ascii(utf8)) return core::repetition_score(core::word_ids(utf8, true), n);
    nb::object lowered = text.attr("lower")();
    return core::repetition_score(core::word_ids(utf8_of(lowered).view, false), n);
}

nb::object number_op(binaryfunc op, nb::handle a, nb::handle b) {
    return bind::checked(op(a.ptr(), b.ptr()));
}

nb::object evaluate_output(nb::str text, nb::str prompt) {
    const Utf8 utf8 = utf8_of(text);
    // With the module's own checks in place, ASCII text is counted and its words folded
    // and numbered in one pass; checks the host has put in their place are called.
    nb::object check_repetition = bind::global(bind::self_module, "_check_repetition");
    nb::object check_coherence = bind::global(bind::self_module, "_check_coherence");
    nb::object check_length = bind::global(bind::self_module, "_check_length");
    const bool own_checks =
        check_repetition.is(own_repetition) && check_coherence.is(own_coherence) && check_length.is(own_length);
    const bool one_pass = own_checks && core::is_ascii(utf8.view);
    std::vector<uint32_t> folded_ids;
    const core::TextCounts counts =
        one_pass ? core::count_ascii_words(utf8.view, folded_ids) : core::count_text(utf8.view);

    nb::object record = bind::self_module.attr("QualityScore");
    if (counts.words == 0) {
        nb::dict details;
        details["error"] = "empty output";
        return record(0.0, 0.0, 0.0, 0.0, details);
    }
    nb::object rep, coh, len;
    if (own_checks) {
        rep = nb::float_(one_pass ? core::repetition_score(folded_ids, 4) : repetition(text, utf8.view, 4));
        coh = nb::float_(core::coherence_score(counts));
        len = nb::float_(core::length_score(counts.words, utf8_of(prompt).view));
    } else {
        rep = check_repetition(text);
        coh = check_coherence(text);
        len = check_length(text, prompt);
    }
    nb::object overall = number_op(PyNumber_Add,
                                   number_op(PyNumber_Add, number_op(PyNumber_Multiply, rep, nb::float_(0.4)),
                                             number_op(PyNumber_Multiply, coh, nb::float_(0.3))),
                                   number_op(PyNumber_Multiply, len, nb::float_(0.3)));
    nb::dict details;
    details["text_length"] = counts.chars;
    details["word_count"] = counts.words;
    details["sentence_count"] = counts.full_stops + counts.exclamations + counts.questions;
    return record(rep, coh, len, overall, details);
}

nb::object repetition_check(nb::str text, bind::Index n) {
    return nb::float_(repetition(text, utf8_of(text).view, n.value));
}

nb::object coherence_check(nb::str text) {
    return nb::float_(core::coherence_score(core::count_text(utf8_of(text).view)));
}

nb::object length_check(nb::str text, nb::str prompt) {
    return nb::float_(core::length_score(core::count_text(utf8_of(text).view).words, utf8_of(prompt).view));
}

nb::object post_init(nb::handle self) {
    if (self.attr("details").is_none()) self.attr("details") = nb::dict();
    return nb::none();
}

}  // namespace

VELMORA_MODULE(evaluator, m) {
    m.doc("Output Quality Evaluator \u2014 lightweight scoring for generated text.");
    bind::Record(m, "QualityScore", "Quality assessment of generated text.",
                 {bind::with_default("repetition_score", "float", nb::float_(1.0)),
                  bind::with_default("coherence_score", "float", nb::float_(1.0)),
                  bind::with_default("length_score", "float", nb::float_(1.0)),
                  bind::with_default("overall", "float", nb::float_(1.0)),
                  bind::with_default("details", "dict", nb::none())})
        .method<post_init>("__post_init__", "Give every record its own details mapping.");
    m.def<evaluate_output>("evaluate_output", "Evaluate the quality of generated text.", bind::arg("text"),
                           bind::arg("prompt") = "");
    m.def<repetition_check>("_check_repetition",
                            "Check for n-gram repetition. Returns 1.0 (no repetition) to 0.0 (all repeated).",
                            bind::arg("text"), bind::arg("n") = 4);
    m.def<coherence_check>("_check_coherence", "Basic coherence check \u2014 proper sentences, no garbage.",
                           bind::arg("text"));
    m.def<length_check>("_check_length", "Check if output length is appropriate for the prompt.", bind::arg("text"),
                        bind::arg("prompt"));
    // The module's own checks, to tell later whether the host has replaced any of them.
    own_repetition = m.object().attr("_check_repetition").inc_ref();
    own_coherence = m.object().attr("_check_coherence").inc_ref();
    own_length = m.object().attr("_check_length").inc_ref();
}
