// Everything that differs by target Python, one small inline function per
// difference, and nothing else.
#pragma once

#include <Python.h>

#include <cstdint>

namespace compat {

// The identity of the interpreter that owns the current thread. Python 3.6
// has no interpreter IDs, so there the interpreter state's address serves,
// together with its sys.modules dict: once an interpreter has ended, the
// allocator may hand its state's address to a later one, but not the
// address of a dict that the module keeps alive.
#if PY_VERSION_HEX >= 0x03070000
using InterpreterKey = int64_t;
inline constexpr InterpreterKey no_interpreter = -1;
#else
struct InterpreterKey {
    PyInterpreterState* state;
    PyObject* modules;

    constexpr bool operator==(const InterpreterKey& other) const noexcept {
        return state == other.state && modules == other.modules;
    }
    constexpr bool operator!=(const InterpreterKey& other) const noexcept { return !(*this == other); }
};
inline constexpr InterpreterKey no_interpreter = {nullptr, nullptr};
#endif

inline PyInterpreterState* current_interpreter_state() noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyThreadState_GetInterpreter(PyThreadState_Get());
#else
    return PyThreadState_Get()->interp;
#endif
}

// no_interpreter when the lookup failed, with the exception set.
inline InterpreterKey current_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x03070000
    return PyInterpreterState_GetID(current_interpreter_state());
#else
    // Through the function, not the state's field: a library loaded into
    // another version's interpreter gets this far before its version check,
    // and that interpreter's state has another layout.
    return InterpreterKey{current_interpreter_state(), PyImport_GetModuleDict()};
#endif
}

// Keeps what a remembered key refers to alive for the rest of the process.
inline void hold_interpreter(InterpreterKey key) noexcept {
#if PY_VERSION_HEX >= 0x03070000
    (void)key;
#else
    Py_XINCREF(key.modules);
#endif
}

// Python 3.11 publishes its version as a number; older ones only as text.
inline constexpr bool has_numeric_version = PY_VERSION_HEX >= 0x030B0000;

inline unsigned long numeric_version() noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    return Py_Version;
#else
    return 0;
#endif
}

// A code object for a method of no real bytecode, in the constructor that
// the target Python provides. From 3.12 on the constructor that takes a
// qualified name and an exception table is the unstable-API one; the old
// name is a deprecated alias of it.
inline PyCodeObject* new_code(int argcount, int nlocals, int flags, PyObject* varnames,
                              PyObject* filename, PyObject* name, int firstlineno,
                              PyObject* empty_bytes, PyObject* empty_tuple) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Code_NewWithPosOnlyArgs(argcount, 0, 0, nlocals, 0, flags, empty_bytes, empty_tuple,
                                              empty_tuple, varnames, empty_tuple, empty_tuple, filename,
                                              name, name, firstlineno, empty_bytes, empty_bytes);
#elif PY_VERSION_HEX >= 0x030B0000
    return PyCode_NewWithPosOnlyArgs(argcount, 0, 0, nlocals, 0, flags, empty_bytes, empty_tuple,
                                     empty_tuple, varnames, empty_tuple, empty_tuple, filename,
                                     name, name, firstlineno, empty_bytes, empty_bytes);
#elif PY_VERSION_HEX >= 0x03090000
    return PyCode_NewWithPosOnlyArgs(argcount, 0, 0, nlocals, 0, flags, empty_bytes, empty_tuple,
                                     empty_tuple, varnames, empty_tuple, empty_tuple, filename,
                                     name, firstlineno, empty_bytes);
#else
    return PyCode_New(argcount, 0, nlocals, 0, flags, empty_bytes, empty_tuple, empty_tuple,
                      varnames, empty_tuple, empty_tuple, filename, name, firstlineno,
                      empty_bytes);
#endif
}

// A call with positional arguments only, in the protocol the target Python
// offers for it.
inline PyObject* call_positional(PyObject* callable, PyObject* const* args, size_t nargs) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, nargs, nullptr);
#elif PY_VERSION_HEX >= 0x03080000
    return _PyObject_Vectorcall(callable, args, nargs, nullptr);
#else
    return _PyObject_FastCallDict(callable, const_cast<PyObject**>(args), static_cast<Py_ssize_t>(nargs), nullptr);
#endif
}

// A module already in sys.modules under `name`: a new reference, or null
// (with an exception set only when the lookup itself failed). Only the
// profiles with the sys.modules fallback (3.9 on) call it: brindel never
// reaches the 3.6 branch.
inline PyObject* imported_module(PyObject* name) noexcept {
#if PY_VERSION_HEX >= 0x03070000
    return PyImport_GetModule(name);
#else
    PyObject* module = PyDict_GetItemWithError(PyImport_GetModuleDict(), name);
    Py_XINCREF(module);
    return module;
#endif
}

inline Py_ssize_t dict_size(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_used;
}

// The version tag that every change of a dictionary renews. From 3.12 on
// the field is deprecated (it is gone in 3.14) and its low bits carry the
// dictionary's watcher ids (3.13: and a count of a watched dictionary's
// changes); the bits above still come from the interpreter's one counter,
// which every change of any of its dictionaries advances, so equal tags
// still mean unchanged contents. A watcher added or removed changes the tag
// alone, which costs one fresh lookup and nothing else.
inline uint64_t dict_version(PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic pop
#endif
}

// The interpreter's SystemError "... returned a result with an exception
// set" for `object`, with the pending exception as its cause and context.
// 3.13 keeps the interpreter's own function for this internal, so there the
// same steps are taken here, on the one current exception that the thread
// state has kept since 3.12.
inline void raise_from_cause(PyObject* type, const char* format, PyObject* object) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(type, format, object);
    PyObject* raised = PyErr_GetRaisedException();
    PyException_SetCause(raised, Py_NewRef(cause));
    PyException_SetContext(raised, cause);
    PyErr_SetRaisedException(raised);
#else
    _PyErr_FormatFromCause(type, format, object);
#endif
}

inline void set_refcount(PyObject* object, Py_ssize_t count) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    Py_SET_REFCNT(object, count);
#else
    Py_REFCNT(object) = count;
#endif
}

}  // namespace compat
