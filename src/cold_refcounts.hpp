// Releasing references in the sources built for size (start-up, errors,
// traceback entries, attribute access, the name table): from Python 3.12 on
// every inline release also tests for an immortal object, and there a call
// of the C API's own Py_DecRef is the smaller code: 516 bytes less in
// each of pellory-py3.13's and tamsel-py3.12's AArch64 libraries (text +
// data, `python3 bench/run.py --measures size`, with this header emptied
// and without). Taking a reference stays inline, where a call would be no
// smaller. It is the last include of each source that takes it, and the
// sources of the call path never include it: the build refuses either
// (build/deliverable.cmake), since a header read after it would define its
// inline functions otherwise than every other source does.
#pragma once

#include "python.hpp"

#if PY_VERSION_HEX >= 0x030C0000
#undef Py_DECREF
#undef Py_XDECREF
#define Py_DECREF(op) Py_DecRef(_PyObject_CAST(op))
#define Py_XDECREF(op) Py_DecRef(_PyObject_CAST(op))
#endif
