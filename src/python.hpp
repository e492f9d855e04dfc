// The interpreter's C API, as every source of the module includes it.
//
// The library must load into any Python from 3.6 to 3.13 far enough to tell
// the user it was built for another one. The dynamic loader refuses a
// library that needs a symbol the running interpreter lacks, so each
// interpreter symbol that one of those Pythons lacks is bound weakly: it
// reads null there instead. None of them is used before the module has
// checked that the running Python is its target, which has them all (the
// symbol checks of tests/elf hold every strong symbol to every Python of
// build/interpreters.txt, and every symbol to the target's).
#pragma once

#include <Python.h>

// Each where the target's headers declare it as the interpreter's own
// function or data (a static inline function of the same name cannot be
// weak), with the Pythons that have the symbol.
#if PY_VERSION_HEX < 0x030C0000
#pragma weak PyCode_New                           // to 3.11
#pragma weak PyCode_NewWithPosOnlyArgs            // 3.8 to 3.11
#endif
#pragma weak PyErr_GetRaisedException             // 3.12 on
#pragma weak PyErr_SetRaisedException             // 3.12 on
#pragma weak PyImport_GetModule                   // 3.7 on
#pragma weak PyInterpreterState_GetID             // 3.7 on
#pragma weak PyThreadState_GetInterpreter         // 3.9 on
#pragma weak PyThreadState_GetUnchecked           // 3.13 on
#pragma weak PyUnstable_Code_NewWithPosOnlyArgs   // 3.12 on
#pragma weak PyVectorcall_Call                    // 3.8 on
#pragma weak Py_EnterRecursiveCall                // 3.9 on
#pragma weak Py_LeaveRecursiveCall                // 3.9 on
#pragma weak Py_Version                           // 3.11 on
#pragma weak _PyObject_FastCallDict               // to 3.8
#pragma weak _PyObject_MakeTpCall                 // 3.8 on
#if PY_VERSION_HEX >= 0x030B0000
#pragma weak PyObject_Vectorcall                  // 3.11 on as a function
#pragma weak PyVectorcall_Function                // 3.11 on as a function
#endif
#if PY_VERSION_HEX < 0x030D0000
#pragma weak _PyThreadState_UncheckedGet          // to 3.12
#endif
