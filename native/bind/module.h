// Convenience for module bodies: the binding layer in one include.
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

// Looks up a module-level name at call time, so a host that replaces it is honoured.
inline nb::object global(nb::handle module, const char *name) { return module.attr(name); }
}  // namespace velmora::bind
