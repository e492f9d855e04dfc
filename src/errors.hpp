// Raising the module's own errors.
#pragma once

#include <Python.h>

namespace errors {

// Raises `type` with a message formatted as PyUnicode_FromFormat does, in
// place of any pending exception. The interpreter's own PyErr_Format raises
// `type` with no message when the text cannot be made (before 3.11); here
// the MemoryError of that failure stands instead.
[[gnu::cold, gnu::noinline]] void raise_format(PyObject* type, const char* format, ...) noexcept;

}  // namespace errors
