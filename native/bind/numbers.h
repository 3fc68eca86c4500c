// Numbers read out of host values and lists for native computation, with errors naming the entry.
#pragma once
#include <nanobind/nanobind.h>

#include "bind/convert.h"

namespace velmora::bind {
namespace nb = nanobind;

// A new list holding the same items, so converting them (which may run host code) cannot
// be upset by changes to the original.
nb::list snapshot(nb::handle list);

// Item `index` of the container `name`, as a double: bool, int, float or anything the host
// turns into a float; otherwise TypeError "<name>[<index>] must be a number, not <type>".
double number_at(nb::handle item, const char *name, Py_ssize_t index);

// The host's float() of a host int, with its OverflowError beyond the float range.
double int_as_double(nb::handle value);

// Writes items begin .. end-1 of a list (all within it) to `out` when every one is
// exactly a float; false (with `out` partly written) as soon as one is not. No host code runs.
bool read_floats(nb::handle list, Py_ssize_t begin, Py_ssize_t end, double *out);
inline bool read_floats(nb::handle list, double *out) { return read_floats(list, 0, PyList_Size(list.ptr()), out); }

}  // namespace velmora::bind
