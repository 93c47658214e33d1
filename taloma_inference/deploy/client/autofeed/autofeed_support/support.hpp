// Auto streaming's camera side: the statistics record every auto-streaming object
// keeps, and the turning of a gateway's cameras into streaming input records.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

#include "taloma/rt.hpp"

namespace taloma::autofeed_support {

namespace nb = nanobind;
namespace rt = taloma::rt;

// Names bound when the module loads (registries, input records), read from the module
// at each use so that a host replacing one there is heard.
nb::object bound(const char *name);
void bind_names(nb::module_ &m);

// getattr(obj, name, None).
nb::object attr_or_none(nb::handle obj, PyObject *name);

// The triple the fetching operations answer.
nb::tuple triple(nb::handle result, nb::handle error, nb::handle message);

// AutoStreamingUtils: the five defaults live in the instance's own attributes.
struct Utils {};

void bind_stats(nb::class_<Utils> &cls);
void bind_conversion(nb::class_<Utils> &cls, nb::handle frames);

}  // namespace taloma::autofeed_support
