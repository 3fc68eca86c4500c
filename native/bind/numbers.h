// Numbers read out of host lists for native computation, with errors naming the entry.
#pragma once
#include <nanobind/nanobind.h>

namespace velmora::bind {
namespace nb = nanobind;

// A new list holding the same items, so converting them (which may run host code) cannot
// be upset by changes to the original.
nb::list snapshot(nb::handle list);

// Item `index` of the container `name`, as a double: bool, int, float or anything the host
// turns into a float; otherwise TypeError "<name>[<index>] must be a number, not <type>".
double number_at(nb::handle item, const char *name, Py_ssize_t index);

}  // namespace velmora::bind
