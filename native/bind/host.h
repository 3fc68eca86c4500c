// What the modules reach in the host: its import system, sys.stdout, file-system paths.
#pragma once
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace velmora::bind {
namespace nb = nanobind;

// Imports a module through the host's import system (honours sys.modules and hooks).
nb::object import_module(const char *name);
// `from module import name`, with the host's ImportError when the name is missing.
nb::object import_from(const char *module, const char *name);
// `from module import name` (or `import module` when name is null) made when an operation
// needs an optional package: a null object when the import fails with ImportError (other errors propagate), so a missing
// package never breaks loading and a host may substitute one in sys.modules.
nb::object optional_import(const char *module, const char *name = nullptr);

// UTF-8 bytes as a host str (the host's UnicodeDecodeError when they are not UTF-8).
nb::str utf8_text(std::string_view bytes);

// Writes text to the host's sys.stdout, so the host can capture or redirect it.
void write_stdout(std::string_view text);

// A host str path in the file-system encoding (surrogate escapes kept), for native I/O.
std::string fs_path(nb::handle path);

// The host's truth value of a value, as bool() gives it (its errors raised).
bool truthy(nb::handle value);

// The host's str() of a value.
std::string to_text(nb::handle value);
// The host's str() of a value, kept a host string (no round trip through UTF-8).
nb::str text_of(nb::handle value);
// The host's format(value, spec).
std::string format(nb::handle value, const char *spec);

}  // namespace velmora::bind
