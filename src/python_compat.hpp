// Everything that differs by target Python, one small inline function per
// difference.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdarg>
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
// the target Python provides.
inline PyCodeObject* new_code(int argcount, int nlocals, int flags, PyObject* varnames,
                              PyObject* filename, PyObject* name, int firstlineno,
                              PyObject* empty_bytes, PyObject* empty_tuple) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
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

// Raises `type` with a formatted message, in place of any pending
// exception. Before 3.11 the interpreter's own PyErr_Format raises `type`
// with no message when the text cannot be made; here the MemoryError of
// that failure stands instead.
[[gnu::cold, gnu::noinline]] inline void raise_format(PyObject* type, const char* format, ...) noexcept {
    PyErr_Clear();
    va_list args;
    va_start(args, format);
    PyObject* message = PyUnicode_FromFormatV(format, args);
    va_end(args);
    if (!message) return;
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

[[gnu::cold, gnu::noinline]] inline PyObject* null_result(PyObject* callable) noexcept {
    if (!PyErr_Occurred()) raise_format(PyExc_SystemError, "%R returned NULL without setting an exception", callable);
    return nullptr;
}

// A null result, or one that came with an exception set, which is
// released: the interpreter's SystemError for the callable, which in the
// second case takes the exception's place with that exception as its cause.
[[gnu::cold, gnu::noinline]] inline PyObject* unexpected_result(PyObject* callable, PyObject* result) noexcept {
    if (!result) return null_result(callable);
    Py_DECREF(result);
    _PyErr_FormatFromCause(PyExc_SystemError, "%R returned a result with an exception set", callable);
    return nullptr;
}

// What a C function called directly returned, passed on as the
// interpreter's own call passes it on. `exception_pending` is asked only
// once there is a result, so that the common case reads no more than it.
template <class Pending>
inline PyObject* checked_result(PyObject* callable, PyObject* result, Pending exception_pending) noexcept {
    if (__builtin_expect(!result || exception_pending(), 0)) return unexpected_result(callable, result);
    return result;
}

// The interpreter's recursion guard around a call of C code. Python 3.11
// keeps its count in the public thread state, so the common case costs no
// call; the exhausted case is left to the interpreter's own check.
class CallGuard {
public:
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
    bool enter() noexcept {
        // With the GIL held there is always a thread state.
        thread_ = _PyThreadState_UncheckedGet();
        if (__builtin_expect(--thread_->recursion_remaining >= 0, 1)) return true;
        return enter_exhausted(thread_);
    }
    void leave() noexcept { ++thread_->recursion_remaining; }
    // The thread state is at hand: no call to find it.
    bool exception_pending() const noexcept { return thread_->curexc_type != nullptr; }

private:
    [[gnu::cold, gnu::noinline]] static bool enter_exhausted(PyThreadState* thread) noexcept {
        ++thread->recursion_remaining;
        return Py_EnterRecursiveCall(" while calling a Python object") == 0;
    }

    PyThreadState* thread_ = nullptr;
#else
    bool enter() noexcept { return Py_EnterRecursiveCall(" while calling a Python object") == 0; }
    void leave() noexcept { Py_LeaveRecursiveCall(); }
    bool exception_pending() const noexcept { return PyErr_Occurred() != nullptr; }
#endif
};

#if PY_VERSION_HEX >= 0x03090000
// A callable called through its vectorcall function directly, out of line
// so that the call sites share one copy.
[[gnu::noinline]] inline PyObject* call_directly(vectorcallfunc call, PyObject* callable, PyObject* const* args,
                                                 size_t nargs) noexcept {
    // A built-in function's vectorcall enters the recursion guard itself.
    // Other callees may not (this module's own entry points, and bound
    // methods or partials of them): a loop through them meets this guard.
    bool guarded = Py_TYPE(callable) != &PyCFunction_Type;
    CallGuard guard;
    if (guarded && !guard.enter()) return nullptr;
    PyObject* result = call(callable, args, nargs, nullptr);
    if (guarded) guard.leave();
    return checked_result(callable, result, [] { return PyErr_Occurred() != nullptr; });
}
#endif

// A call with positional arguments only, through the fastest protocol the
// target Python offers.
inline PyObject* call_positional(PyObject* callable, PyObject* const* args, size_t nargs) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    vectorcallfunc call = PyVectorcall_Function(callable);
    if (!call) return PyObject_Vectorcall(callable, args, nargs, nullptr);
    return call_directly(call, callable, args, nargs);
#elif PY_VERSION_HEX >= 0x03080000
    return _PyObject_Vectorcall(callable, args, nargs, nullptr);
#else
    return _PyObject_FastCallDict(callable, const_cast<PyObject**>(args),
                                  static_cast<Py_ssize_t>(nargs), nullptr);
#endif
}

// Built-in functions of one argument (METH_O) are called without the generic
// call machinery from Python 3.9 on; for older interpreters the module keeps
// the generic call.
inline constexpr bool calls_builtins_of_one_argument = PY_VERSION_HEX >= 0x03090000;

// The C function of a built-in function of one argument, and in `self` what
// it is passed as its self; null for any other callable, and for every
// callable where such calls are not made.
inline PyCFunction builtin_of_one_argument(PyObject* callable, PyObject*& self) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    if (Py_TYPE(callable) != &PyCFunction_Type || PyCFunction_GET_FLAGS(callable) != METH_O) return nullptr;
    self = PyCFunction_GET_SELF(callable);
    return PyCFunction_GET_FUNCTION(callable);
#else
    (void)callable;
    (void)self;
    return nullptr;
#endif
}

// A module already in sys.modules under `name`: a new reference, or null
// (with an exception set only when the lookup itself failed).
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

// The version tag that every change of a dictionary renews.
inline uint64_t dict_version(PyObject* dict) noexcept {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

inline void set_refcount(PyObject* object, Py_ssize_t count) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    Py_SET_REFCNT(object, count);
#else
    Py_REFCNT(object) = count;
#endif
}

[[gnu::cold, gnu::noinline]] inline PyObject* deallocate_then(PyObject* object, PyObject* result) noexcept {
    set_refcount(object, 1);
    Py_DECREF(object);
    return result;
}

// Py_DECREF, then `result`. The deallocation is out of line, so that a
// caller keeps nothing across it and returns straight away.
inline PyObject* release_then(PyObject* object, PyObject* result) noexcept {
    if (__builtin_expect(--object->ob_refcnt == 0, 0)) return deallocate_then(object, result);
    return result;
}

}  // namespace compat
