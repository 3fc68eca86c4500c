// What a native function or method declares, its text signature, and host-exact argument binding.
#include "bind/signature.h"

#include "bind/errors.h"
#include "bind/host.h"

namespace velmora::bind {

Declaration::Declaration(const char *name, std::string qualname, const char *doc, bool method,
                         std::vector<Arg> args)
    : name_(name), qualname_(std::move(qualname)), method_(method) {
    std::string signature = std::string(name) + "(";
    // For a method, self is parameter 0, required and with a null default; "$self" marks it in the
    // text signature so a bound method's signature omits it.
    if (method) {
        params_.push_back("self");
        defaults_.emplace_back();
        n_required_ = 1;
        signature += "$self";
    }
    for (Arg &a : args) {
        // Any parameter after **name is rejected, so the extra-keywords dict is always last.
        if (extra_keywords_) raise(PyExc_TypeError, "%s(): **%s must be the last parameter", name, a.name);
        if (a.extra_keywords) {
            extra_keywords_ = true;
            // The extra-keywords parameter is not added to params_; bind places its dict at
            // values[n].
            signature += std::string(n_params() > 0 ? ", " : "") + "**" + a.name;
            continue;
        }
        const bool has_default = a.default_value.is_valid();
        // With more parameters than required ones, some earlier parameter had a default, so a
        // required one cannot follow it.
        if (!has_default && n_params() > n_required_)
            raise(PyExc_TypeError, "%s(): parameter '%s' without a default follows one with a default", name, a.name);
        if (n_params() > 0) signature += ", ";
        signature += a.name;
        // The default is shown by repr: 4096 gives "target_context=4096", None gives "=None".
        if (has_default) signature += "=" + to_text(nb::repr(a.default_value));
        params_.push_back(a.name);
        defaults_.push_back(std::move(a.default_value));
        // n_required_ is the count up to the last parameter without a default: for (model, hw,
        // target_context=4096) it is 2.
        if (!has_default) n_required_ = n_params();
    }
    if (n_params() > kMaxParams) raise(PyExc_TypeError, "%s(): more than %d parameters", name, kMaxParams);
    // The "name(...)\n--\n\n" prefix is the form the host reads as __text_signature__ and strips
    // from __doc__.
    doc_ = signature + ")\n--\n\n" + (doc ? doc : "");
    def_.ml_name = name_;
    def_.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    def_.ml_doc = doc_.c_str();
}

// For (a, b, c=1): given 1 gives "takes at least 2 positional arguments (1 given)", and given 4
// gives "at most 3".
void Declaration::count_error(Py_ssize_t given) const {
    const bool exact = n_required_ == n_params();
    Py_ssize_t expected;
    const char *bound;
    if (given < n_required_) {
        expected = n_required_;
        bound = exact ? "exactly" : "at least";
    } else {
        expected = n_params();
        bound = exact ? "exactly" : "at most";
    }
    raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name_, bound, expected,
          expected == 1 ? "" : "s", given);
}

void Declaration::bind(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                       PyObject **values, nb::object &extra) const {
    const int n = n_params();
    for (int i = 0; i < n; ++i) values[i] = nullptr;
    // When a method receives self separately, self fills slot 0 and the positional arguments shift
    // by one.
    const Py_ssize_t offset = (method_ && self) ? 1 : 0;
    const Py_ssize_t n_positional = nargs + offset;
    // Too many positional arguments are reported before any keyword is looked at.
    if (n_positional > n) count_error(n_positional);
    if (offset) values[0] = self;
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i + offset] = args[i];

    const Py_ssize_t n_kw = kwnames ? PyTuple_Size(kwnames) : 0;
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
        if (!PyUnicode_Check(PyTuple_GetItem(kwnames, k)))
            raise(PyExc_TypeError, "%.200s() keywords must be strings", name_);
    }
    // Parameters not given by position are looked up by keyword, in declaration order;
    // a missing required one is a count error, as the host reports it.
    Py_ssize_t n_matched = 0;
    for (int i = static_cast<int>(n_positional); i < n; ++i) {
        for (Py_ssize_t k = 0; k < n_kw; ++k) {
            if (PyUnicode_CompareWithASCIIString(PyTuple_GetItem(kwnames, k), params_[i]) == 0) {
                // Keyword values follow the positional ones in args, so keyword k sits at
                // args[nargs + k].
                values[i] = args[nargs + k];
                ++n_matched;
                break;
            }
        }
        if (!values[i]) {
            if (i < n_required_) count_error(n_positional);
            // An omitted optional parameter receives its declared default object.
            values[i] = defaults_[i].ptr();
        }
    }
    if (extra_keywords_) {
        extra = nb::dict();
        // The dict takes slot n, so the caller's values array needs n + 1 entries when extra
        // keywords are declared.
        values[n] = extra.ptr();
    }
    // When every keyword matched a parameter, no keyword is left over, so the second pass is
    // skipped.
    if (n_matched == n_kw) return;
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
        PyObject *key = PyTuple_GetItem(kwnames, k);
        int i = 0;
        while (i < n && PyUnicode_CompareWithASCIIString(key, params_[i]) != 0) ++i;
        // A keyword naming a parameter already given by position is reported as the host reports
        // it.
        if (i < n_positional) raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name_, key);
        if (i < n) continue;
        if (!extra_keywords_) raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name_, key);
        // A keyword that matches no parameter goes into the extra dict.
        if (PyDict_SetItem(extra.ptr(), key, args[nargs + k]) < 0) raise_pending();
    }
}

}  // namespace velmora::bind
