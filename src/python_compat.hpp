// What differs by target Python, one small inline function (or macro) per
// difference, and, in the first section, every direct read of an interpreter
// structure that the module makes. One difference lives where it is met:
// 3.6's mutable PyGetSetDef::name, in the attribute table of
// method_type.cpp.
#pragma once

#include "python.hpp"

#include <cstdint>

#include "errors.hpp"

namespace compat {

// --- direct reads of interpreter structures ---------------------------------
//
// Every field of the interpreter's thread state, dictionaries and type
// dictionary that the module reads or writes in place, instead of through
// a function. (The object header's count and type, and a built-in
// function's method entry and self, are read through the object header and
// the public macros of every version, Py_REFCNT, Py_TYPE and
// PyCFunction_GET_*.) Each belongs to a structure of the
// interpreter's public headers (Include/ and Include/cpython/, never
// Include/internal/), whose layout CPython keeps for every patch release of
// a version: an extension built for 3.x.0 runs on every 3.x.y. That is why a
// board's patch release that the build never saw (Ubuntu 20.04's 3.8.10,
// against the build's 3.8.18) has each field where the build reads it. The
// versions named are those whose headers each read was checked against:
// the build's 3.6.15, 3.8.18, 3.10.13, 3.11.7, 3.12.1 and 3.13.0, and the
// boards' 3.11 (Debian 12) and 3.13 (Debian 13). Nothing here runs before
// the module has found that the running Python is its target.

// PyThreadState::interp (pystate.h on 3.6 and 3.7, cpython/pystate.h on
// 3.8); 3.9 on has a function for it.
inline PyInterpreterState* current_interpreter_state() noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return PyThreadState_GetInterpreter(PyThreadState_Get());
#else
    return PyThreadState_Get()->interp;
#endif
}

// The thread state's count of the calls of C code that may still be made
// before Py_EnterRecursiveCall refuses one (cpython/pystate.h: 3.11's
// recursion_remaining, 3.12's and 3.13's c_recursion_remaining). Python
// 3.11 has one count for Python and C calls alike; 3.12 splits them and
// guards C calls with the C count alone. 3.12 refuses a call when the count
// was 0, 3.13 only when it was below 0. 3.9 and 3.10 keep the count to
// their functions, and 3.14's headers were not checked: a macro too, for
// the declarations that only a direct reading needs.
#define COMPAT_RECURSION_COUNT_IN_THREAD_STATE (PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000)

#if COMPAT_RECURSION_COUNT_IN_THREAD_STATE
inline int& recursion_remaining(PyThreadState* thread) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return thread->c_recursion_remaining;
#else
    return thread->recursion_remaining;
#endif
}

// Takes one from the count: whether the interpreter would allow the call.
inline bool take_recursion(PyThreadState* thread) noexcept {
    constexpr int lowest_allowed = PY_VERSION_HEX >= 0x030D0000 ? -1 : 0;
    return --recursion_remaining(thread) >= lowest_allowed;
}
#endif

// The interpreter's recursion guard of 3.6 to 3.8 is a pair of macros over
// the thread state's depth and its overflow flag (pystate.h on 3.6,
// cpython/pystate.h on 3.8), with the limit behind Py_GetRecursionLimit().
// A macro too, for the declarations that only these versions need.
#define COMPAT_RECURSION_DEPTH_IN_THREAD_STATE (PY_VERSION_HEX < 0x03090000)

#if COMPAT_RECURSION_DEPTH_IN_THREAD_STATE
inline int& recursion_depth(PyThreadState* thread) noexcept { return thread->recursion_depth; }
inline char& recursion_overflowed(PyThreadState* thread) noexcept { return thread->overflowed; }
#endif

#if COMPAT_RECURSION_COUNT_IN_THREAD_STATE || COMPAT_RECURSION_DEPTH_IN_THREAD_STATE
// An exception is set on the thread: PyThreadState's curexc_type up to
// 3.11, its one current_exception from 3.12 on (cpython/pystate.h).
inline bool exception_pending(PyThreadState* thread) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return thread->current_exception != nullptr;
#else
    return thread->curexc_type != nullptr;
#endif
}
#endif

// PyDictObject::ma_used (dictobject.h on 3.6, cpython/dictobject.h from
// 3.8 on), the size that PyDict_GET_SIZE reads on every version.
inline Py_ssize_t dict_size(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_used;
}

// PyDictObject::ma_version_tag, the version tag that every change of a
// dictionary renews (3.6 to 3.13). From 3.12 on the field is deprecated (it
// is gone in 3.14) and its low bits carry the dictionary's watcher ids
// (3.13: and a count of a watched dictionary's changes); the bits above
// still come from the interpreter's one counter, which every change of any
// of its dictionaries advances, so equal tags still mean unchanged
// contents. A watcher added or removed changes the tag alone, which costs
// one fresh lookup and nothing else.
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

// Gives a static type, before it is made ready, a dictionary with room for
// `entries` (PyTypeObject::tp_dict, cpython/object.h, written on 3.13).
// Python 3.13.0 makes a type ready by inserting into its dictionary with an
// operation that goes on after it failed to grow the table (and reports
// success with MemoryError pending), which corrupts the dictionary; one
// that never has to grow cannot be corrupted so.
inline bool reserve_type_dict(PyTypeObject& type, Py_ssize_t entries) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    if (!type.tp_dict) type.tp_dict = _PyDict_NewPresized(entries);
    return type.tp_dict != nullptr;
#else
    (void)type;
    (void)entries;
    return true;
#endif
}

// --- what the target Python offers -------------------------------------------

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

// no_interpreter when the lookup failed, with the exception set.
inline InterpreterKey current_interpreter() noexcept {
#if PY_VERSION_HEX >= 0x03070000
    return PyInterpreterState_GetID(current_interpreter_state());
#else
    // Through the function, not the state's field: one read of the
    // interpreter's structures fewer.
    return InterpreterKey{current_interpreter_state(), PyImport_GetModuleDict()};
#endif
}

// Keeps what a remembered key refers to alive for the rest of the process.
// On 3.6 that is the first interpreter's sys.modules dict, held on purpose
// for good: were it freed when that interpreter ends, a later interpreter
// could get both its state's address and its dict's address back from the
// allocator, and its import would pass for the first interpreter's. One
// dict, once per process, is the price of telling them apart.
inline void hold_interpreter(InterpreterKey key) noexcept {
#if PY_VERSION_HEX >= 0x03070000
    (void)key;
#else
    Py_XINCREF(key.modules);
#endif
}

// The running interpreter's packed version, or 0 when it has none: Python
// 3.11 publishes its version as a number, older ones only as text; the
// library binds the constant weakly (python.hpp), and a target older than
// 3.11 does not read it.
inline unsigned long numeric_version() noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    return &Py_Version ? Py_Version : 0;
#else
    return 0;
#endif
}

// A code object for a method of no real bytecode, in the constructor that
// the target Python provides. From 3.12 on the constructor that takes a
// qualified name and an exception table is the unstable-API one, with the
// same parameters; the old name is a deprecated alias of it.
#if PY_VERSION_HEX >= 0x030C0000
#define COMPAT_CODE_NEW_WITH_QUALNAME PyUnstable_Code_NewWithPosOnlyArgs
#else
#define COMPAT_CODE_NEW_WITH_QUALNAME PyCode_NewWithPosOnlyArgs
#endif
inline PyCodeObject* new_code(int argcount, int nlocals, int flags, PyObject* varnames,
                              PyObject* filename, PyObject* name, int firstlineno,
                              PyObject* empty_bytes, PyObject* empty_tuple) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    return COMPAT_CODE_NEW_WITH_QUALNAME(argcount, 0, 0, nlocals, 0, flags, empty_bytes, empty_tuple,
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

// The interpreter's word for an exception in its SystemErrors about what a
// call returned: "error" before 3.10.
#if PY_VERSION_HEX >= 0x030A0000
#define COMPAT_RESULT_ERROR_WORD "exception"
#else
#define COMPAT_RESULT_ERROR_WORD "error"
#endif

// A call with positional arguments only, through the interpreter's own
// entry for it in the target Python.
inline PyObject* call_through_interpreter(PyObject* callable, PyObject* const* args, size_t nargs) noexcept {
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

// The pending exception, set aside and later put back or dropped: from
// 3.12 on the thread keeps one exception object, before it the exception's
// type, value and traceback.
class SetAsideException {
public:
#if PY_VERSION_HEX >= 0x030C0000
    SetAsideException() noexcept : exception_(PyErr_GetRaisedException()) {}
    void put_back() noexcept { PyErr_SetRaisedException(exception_); }
    void drop() noexcept { Py_XDECREF(exception_); }

private:
    PyObject* exception_;
#else
    SetAsideException() noexcept { PyErr_Fetch(&type_, &value_, &trace_); }
    void put_back() noexcept { PyErr_Restore(type_, value_, trace_); }
    void drop() noexcept {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(trace_);
    }

private:
    PyObject *type_, *value_, *trace_;
#endif
};

// The interpreter's SystemError "... returned a result with an exception
// set" for `object`, with the pending exception as its cause and context.
// 3.13 keeps the interpreter's own function for this internal, so there the
// same steps are taken here, on the one current exception that the thread
// state has kept since 3.12.
inline void raise_from_cause(PyObject* type, const char* format, PyObject* object) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* cause = PyErr_GetRaisedException();
    errors::raise_format(type, format, object);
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
