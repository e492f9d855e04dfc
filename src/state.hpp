// Process-wide state that the exec step sets up and every later call reads.
#pragma once

#include "python.hpp"

// The library's data is its own: hidden, it is addressed directly rather
// than through the global offset table. The headers that declare the
// library's data (this one, names.hpp, detect.hpp, engine.hpp) each wrap
// their declarations so.
#pragma GCC visibility push(hidden)

namespace state {

// The module object, from the start of a successful exec step for the life
// of the process; reset when an exec step fails.
extern PyObject* module;
// The module's attribute dictionary: every global-name lookup reads it.
extern PyObject* globals;
// The interpreter's builtins module, the fallback of global-name lookups.
extern PyObject* builtins;

}  // namespace state

#pragma GCC visibility pop
