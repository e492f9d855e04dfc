// The method objects' type: a function type of the module's own, whose
// instances are the methods of Detect.
#pragma once

#include <Python.h>

namespace function {

// Readies the type, once per process. -1 with the exception set.
int ready() noexcept;

// A new method object for a method-table entry, or null with the exception
// set.
PyObject* make(PyMethodDef* def, PyObject* qualname, PyObject* module, PyObject* globals,
               PyObject* code) noexcept;

}  // namespace function
