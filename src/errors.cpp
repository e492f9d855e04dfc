#include "errors.hpp"

#include <cstdarg>

namespace errors {

void raise_format(PyObject* type, const char* format, ...) noexcept {
    // Cleared first: formatting an object (%R, %S) may run Python code,
    // which must not run with an exception pending.
    PyErr_Clear();
    va_list args;
    va_start(args, format);
    PyObject* message = PyUnicode_FromFormatV(format, args);
    va_end(args);
    if (!message) return;
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

}  // namespace errors
