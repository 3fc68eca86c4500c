// What a native function or method declares (its parameters' names and defaults), the
// text signature made from that, and the host-exact binding of a call's arguments to it.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <vector>

namespace velmora::bind {
namespace nb = nanobind;

// The most parameters a declaration may have, the instance of a method included.
inline constexpr int kMaxParams = 10;

// One declared parameter: bind::arg("target_context") = 4096. Without a default it is
// required. The default is kept as a host value: it is what the implementation receives
// when the argument is omitted (converted like a given one) and what the text signature shows.
struct Arg {
    const char *name;
    nb::object default_value;  // null when required
    bool extra_keywords = false;  // **name: collects the keyword arguments no parameter takes

    explicit Arg(const char *param_name) : name(param_name) {}
    template <typename T>
    Arg operator=(T &&value) const {
        Arg with_default(name);
        with_default.default_value = nb::cast(std::forward<T>(value));
        return with_default;
    }
};

inline Arg arg(const char *name) { return Arg(name); }
// The last parameter may be **name: the implementation receives the keyword arguments
// that no other parameter takes as a new dict (its parameter type bind::Keywords).
inline Arg kwargs(const char *name) {
    Arg a(name);
    a.extra_keywords = true;
    return a;
}

// A declared function or method, made once when the module is built and kept for the
// life of the process. For methods the instance is parameter 0 ("self"): it counts in
// the argument-count messages, as the host counts it.
class Declaration {
public:
    Declaration(const char *name, std::string qualname, const char *doc, bool method, std::vector<Arg> args);

    const char *name() const { return name_; }
    const std::string &qualname() const { return qualname_; }
    bool method() const { return method_; }
    int n_params() const { return static_cast<int>(params_.size()); }
    int n_required() const { return n_required_; }
    const char *param(int i) const { return params_[i]; }
    // The definition the host calls through; its doc opens with the text signature
    // ("name($self, a, b=512)\n--\n\n"), which the host turns into __text_signature__.
    PyMethodDef *def() { return &def_; }

    // Matches a vectorcall's arguments to the parameters with the host's own messages, and
    // fills `values` (n_params() entries, borrowed) with the given value or the default.
    // `self` is the instance for a bound method, null otherwise.
    // With a **name parameter, `values[n_params()]` is the dict of the other keyword
    // arguments, owned by `extra` (which must outlive the use of `values`).
    void bind(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **values,
              nb::object &extra) const;

private:
    [[noreturn]] void count_error(Py_ssize_t given) const;

    const char *name_;
    std::string qualname_;
    bool method_;
    std::vector<const char *> params_;
    std::vector<nb::object> defaults_;
    int n_required_ = 0;
    bool extra_keywords_ = false;
    std::string doc_;
    PyMethodDef def_{};
};

}  // namespace velmora::bind
