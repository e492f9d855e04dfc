// The method objects' type: a function type of the module's own, whose
// instances are the methods of Detect, and the methods' code objects.
#pragma once

#include "python.hpp"

#include "detect.hpp"

namespace method_type {

// Readies the type, once per process. -1 with the exception set.
int ready() noexcept;

// Makes the methods' code objects, anew. False with the exception
// set when one cannot be made; `failed_def_line` is then the def line of
// the method whose code object failed, or 0 when the parts that all share
// failed.
bool build_code_objects(int& failed_def_line) noexcept;

// A new method object for `method`, with its code object, or null with the
// exception set.
PyObject* make(detect::Id method, PyObject* module_name, PyObject* globals) noexcept;

}  // namespace method_type
