// Convenience for module bodies: the parts of the binding layer every module uses in one
// include (reports, number reading and context managers are included where needed), and
// the names every module body uses. Only extension-module sources include it (one
// translation unit each).
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bind/args.h"
#include "bind/errors.h"
#include "bind/functions.h"
#include "bind/host.h"
#include "bind/iterator.h"
#include "bind/records.h"

namespace velmora::bind {
using namespace nb::literals;

// This extension's own module object, set once when it is imported and kept for the life
// of the process, for call-time lookups of its own names.
inline nb::handle self_module;

// Looks up a module-level name at call time, so a host that replaces it is honoured.
inline nb::object global(nb::handle module, const char *name) { return module.attr(name); }
}  // namespace velmora::bind

namespace velmora::core {}
namespace nb = nanobind;
namespace bind = velmora::bind;
namespace core = velmora::core;
using namespace nb::literals;
using velmora::bind::Call;
