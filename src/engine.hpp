// The call sites into the native engine module: the lookup of the module
// global that holds it, the fetch of an engine function, and the call, with
// the tricks that make the call cheap.
//
// The call path, from the method bodies (detect.cpp):
//
//   call_one(id, self)  methods taking only self: a remembered built-in of one
//                       argument goes to call_remembered_builtin, its C function
//                       within CallGuard; else call_one_generic, then call
//   call(id, args, n)   the others: a valid memo to call_remembered, else to
//                       fetch_and_call (fetch_afresh, which remembers)
//   call_positional     under both, and __init__'s two calls (after fetch): from
//                       3.9 on call_directly, the callable's vectorcall function,
//                       else compat::call_through_interpreter
//   checked_result      a result as the interpreter's call passes it on
//                       (null_result, unexpected_result); release_then after
//
// Both lookups run afresh at every call in behaviour: what they find is
// remembered only together with the version tags of the dictionaries it was
// found in, and used only while those tags are unchanged. The interpreter
// gives a dictionary a new version tag, never 0, at every change of its
// contents, so an unchanged tag means that a fresh lookup would find exactly
// what was remembered: any rebinding or deletion is seen by the very next
// call. The tags are unique in the process up to 3.11; from 3.12 on each
// interpreter counts its own, so two interpreters' dictionaries could share
// a tag, which is harmless here only because the module refuses to load
// into a second interpreter (the create step's guard). Anything but an exact
// module found in the module globals takes the ordinary path every time.
#pragma once

#include "python.hpp"

#include <cstdint>

#include "method_table.hpp"
#include "errors.hpp"
#include "names.hpp"
#include "python_compat.hpp"
#include "state.hpp"

#pragma GCC visibility push(hidden)

namespace engine {

// The engine functions the methods call, each with its remembered fetch:
// __init__'s two, then the one of each method after it.
enum FunctionId : unsigned char {
    new_KestrikDetect,
    KestrikDetect_swiginit,
#define DETECT_ENGINE_FUNCTION_ID(id, name, def_line, params, variadic) KestrikDetect_##id,
    DETECT_FORWARDING_METHODS(DETECT_ENGINE_FUNCTION_ID)
#undef DETECT_ENGINE_FUNCTION_ID
    function_count
};

// One engine function's fetch, remembered. While the module globals carry
// `globals_version`, `module` is still the object bound to the global (and
// alive); while it is an exact module, `dict` is its dictionary; while that
// carries `dict_version`, `value` is what it holds under the name. Versions
// are never 0, so a zeroed memo is never valid.
//
// When `value` is a built-in function of one argument, `one_argument` and
// `one_argument_self` are its C function and the self it passes, neither of
// which can change, and `one_argument_version` is `dict_version`; otherwise
// it is 0, so that a one-argument call checks its own kind of call and its
// validity at once: 2 instructions less per d.Reset() on pellory and tamsel,
// both Pythons each (bench/callgrind_one.sh pellory-py3.11 Reset), and 8 to
// 104 bytes less in their AArch64 libraries (bench/run.py --measures size).
//
// One departure from a lookup at every call can be observed: a key that
// collides with the looked-up name in the module globals or the engine's
// dictionary, and compares by a Python __eq__, has that __eq__ called by a
// fresh lookup only; while the memo holds it is not called again.
struct FetchMemo {
    uint64_t globals_version;
    PyObject* module;
    PyObject* dict;
    uint64_t dict_version;
    PyObject* value;
    uint64_t one_argument_version;
    PyCFunction one_argument;
    PyObject* one_argument_self;

    bool valid() const noexcept { return valid_while(dict_version); }
    bool valid_for_one_argument() const noexcept { return valid_while(one_argument_version); }

private:
    bool valid_while(uint64_t version) const noexcept {
        // The __class__ of a module can be reassigned, and no version
        // records that: the type is checked at every call.
        return __builtin_expect(compat::dict_version(state::globals) == globals_version, 1) &&
               __builtin_expect(Py_TYPE(module) == &PyModule_Type, 1) &&
               __builtin_expect(compat::dict_version(dict) == version, 1);
    }
};

extern const names::Id function_names[function_count];
extern FetchMemo fetch_memos[function_count];

// The global `name`: module globals, then builtins, then NameError. A new
// reference, or null with the exception set.
PyObject* lookup_global(PyObject* name) noexcept;

// The engine function fetched afresh, remembering what it found where it
// can: a new reference, or null with the exception set.
[[gnu::cold, gnu::noinline]] PyObject* fetch_afresh(FunctionId id) noexcept;

// The engine function, fetched from the module global that holds the native
// engine module: a new reference, or null with the exception set.
inline PyObject* fetch(FunctionId id) noexcept {
    const FetchMemo& memo = fetch_memos[id];
    if (memo.valid()) {
        Py_INCREF(memo.value);
        return memo.value;
    }
    return fetch_afresh(id);
}

// --- what a call returned, checked ---------------------------------------------

// An engine function that returned null without an exception fails with
// SystemError, as the interpreter's own call does.
[[gnu::cold, gnu::noinline]] inline PyObject* null_result(PyObject* callable) noexcept {
    if (!PyErr_Occurred())
        errors::raise_format(PyExc_SystemError, "%R returned NULL without setting an " COMPAT_RESULT_ERROR_WORD, callable);
    return nullptr;
}

// A null result, or one that came with an exception set, which is
// released: the interpreter's SystemError for the callable, which in the
// second case takes the exception's place with that exception as its cause.
[[gnu::cold, gnu::noinline]] inline PyObject* unexpected_result(PyObject* callable, PyObject* result) noexcept {
    if (!result) return null_result(callable);
    Py_DECREF(result);
    compat::raise_from_cause(PyExc_SystemError, "%R returned a result with an " COMPAT_RESULT_ERROR_WORD " set", callable);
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

// --- what makes a call cheap ---------------------------------------------------

// The interpreter's recursion guard around a call of C code. From Python
// 3.11 on the interpreter keeps the count of calls of C code in the thread
// state, so the common case costs no call. Against Py_EnterRecursiveCall,
// d.Reset() takes 258 instructions instead of 278 on pellory-py3.11, 265
// instead of 315 on pellory-py3.13 and 277 instead of 330 on tamsel-py3.12
// (bench/callgrind_one.sh <key> Reset), for 198, 217 and 214 bytes of
// AArch64 code (bench/run.py --measures size), which keeps their d.Reset()
// within 1.5 times the engine called directly.
// The exhausted case is left to the interpreter's own check, so a count
// read too strictly would cost only speed at the limit.
class CallGuard {
public:
#if COMPAT_RECURSION_COUNT_IN_THREAD_STATE
    bool enter() noexcept {
        // With the GIL held there is always a thread state.
        thread_ = _PyThreadState_UncheckedGet();
        if (__builtin_expect(compat::take_recursion(thread_), 1)) return true;
        return enter_exhausted(thread_);
    }
    void leave() noexcept { ++compat::recursion_remaining(thread_); }
    // The thread state is at hand: no call to find it.
    bool exception_pending() const noexcept { return compat::exception_pending(thread_); }

private:
    [[gnu::cold, gnu::noinline]] static bool enter_exhausted(PyThreadState* thread) noexcept {
        ++compat::recursion_remaining(thread);
        return Py_EnterRecursiveCall(" while calling a Python object") == 0;
    }

    PyThreadState* thread_ = nullptr;
#elif COMPAT_RECURSION_DEPTH_IN_THREAD_STATE
    // The interpreter's guard is a pair of macros here that read its data
    // (_Py_CheckRecursionLimit), which later interpreters lack: the same
    // steps through functions and the thread state's public fields. The
    // thread state at hand spares the exception check its call. The guard
    // cannot go: a call fetched afresh meets the interpreter's own guard of
    // the built-in, and the remembered one must meet the recursion limit at
    // the same depth.
    bool enter() noexcept {
        thread_ = _PyThreadState_UncheckedGet();
        if (__builtin_expect(++compat::recursion_depth(thread_) <= Py_GetRecursionLimit(), 1)) return true;
        return _Py_CheckRecursiveCall(" while calling a Python object") == 0;
    }
    void leave() noexcept {
        --compat::recursion_depth(thread_);
        if (__builtin_expect(compat::recursion_overflowed(thread_), 0)) leave_overflowed(thread_);
    }
    bool exception_pending() const noexcept { return compat::exception_pending(thread_); }

private:
    // Below the lower-water mark the overflow is over.
    [[gnu::cold, gnu::noinline]] static void leave_overflowed(PyThreadState* thread) noexcept {
        if (compat::recursion_depth(thread) < _Py_RecursionLimitLowerWaterMark(Py_GetRecursionLimit()))
            compat::recursion_overflowed(thread) = 0;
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
// target Python offers: from 3.9 on the callable's vectorcall function is
// called straight, without the interpreter's generic entry.
inline PyObject* call_positional(PyObject* callable, PyObject* const* args, size_t nargs) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    vectorcallfunc call = PyVectorcall_Function(callable);
    if (!call) return compat::call_through_interpreter(callable, args, nargs);
    return call_directly(call, callable, args, nargs);
#else
    return compat::call_through_interpreter(callable, args, nargs);
#endif
}

// Built-in functions of one argument (METH_O) are called without the generic
// call machinery, as the interpreter's own specialised call does. Against
// the generic call, d.Reset() takes (bench/callgrind_one.sh <key> Reset) 258
// instructions instead of 339 on pellory-py3.11, 265 instead of 365 on
// pellory-py3.13, 362 instead of 399 on tamsel-py3.10, 277 instead of 380 on
// tamsel-py3.12, 766 instead of 833 on corvane-py3.8 and 719 instead of 827
// on brindel-py3.6, for 1,264 to 1,500 bytes of AArch64 code in pellory's
// and tamsel's libraries and 2,670 and 2,686 in corvane's and brindel's
// (bench/run.py --measures size).

// The C function of a built-in function of one argument, and in `self` what
// it is passed as its self; null for any other callable.
inline PyCFunction builtin_of_one_argument(PyObject* callable, PyObject*& self) noexcept {
    // Exactly METH_O: the interpreter makes built-ins with METH_O only beside
    // flags that leave the call as it is (METH_CLASS, METH_STATIC,
    // METH_COEXIST), which this leaves to the generic call.
    if (Py_TYPE(callable) != &PyCFunction_Type || PyCFunction_GET_FLAGS(callable) != METH_O) return nullptr;
    self = PyCFunction_GET_SELF(callable);
    return PyCFunction_GET_FUNCTION(callable);
}

[[gnu::cold, gnu::noinline]] inline PyObject* deallocate_then(PyObject* object, PyObject* result) noexcept {
    compat::set_refcount(object, 1);
    Py_DECREF(object);
    return result;
}

// Py_DECREF, then `result`. The deallocation is out of line, so that a
// caller keeps nothing across it and returns straight away: 2 instructions
// less per d.Reset() on pellory-py3.11 and 6 on pellory-py3.13 and
// tamsel-py3.12 (bench/callgrind_one.sh <key> Reset), and 52 to 304 bytes
// less in the AArch64 libraries but brindel's (bench/run.py --measures
// size). It changes the reference count directly,
// bypassing Py_DECREF, so under a debug interpreter the interpreter's total
// of references (sys.gettotalrefcount) drifts from the true one by one per
// call.
inline PyObject* release_then(PyObject* object, PyObject* result) noexcept {
    if (__builtin_expect(--object->ob_refcnt == 0, 0)) return deallocate_then(object, result);
    return result;
}

// --- the calls -------------------------------------------------------------------

// Calls a remembered engine function, holding a reference to it meanwhile.
[[gnu::noinline]] PyObject* call_remembered(PyObject* function, PyObject* const* args, size_t nargs) noexcept;

// The call when the remembered fetch is not valid: fetched afresh.
[[gnu::cold, gnu::noinline]] PyObject* fetch_and_call(FunctionId id, PyObject* const* args, size_t nargs) noexcept;

// The engine function `id` called with the positional arguments `args`,
// through its remembered fetch while that is valid: its result, or null
// with the exception set.
inline PyObject* call(FunctionId id, PyObject* const* args, size_t nargs) noexcept {
    const FetchMemo& memo = fetch_memos[id];
    if (__builtin_expect(memo.valid(), 1)) return call_remembered(memo.value, args, nargs);
    return fetch_and_call(id, args, nargs);
}

// Calls a remembered built-in function of one argument as the interpreter's
// own specialised call does: its C function directly, within the guard,
// holding a reference to it meanwhile.
inline PyObject* call_remembered_builtin(const FetchMemo& memo, PyObject* arg) noexcept {
    CallGuard guard;
    if (!guard.enter()) return nullptr;
    // Entering the guard changes nothing remembered; reading it only now
    // keeps fewer values alive across that call: 2 instructions less per
    // d.Reset() on corvane-py3.8 and brindel-py3.6 (bench/callgrind_one.sh
    // <key> Reset) and 224 bytes less in each of their AArch64 libraries.
    PyObject* function = memo.value;
    Py_INCREF(function);
    PyObject* result = memo.one_argument(memo.one_argument_self, arg);
    guard.leave();
    result = checked_result(function, result, [&guard] { return guard.exception_pending(); });
    return release_then(function, result);
}

// The generic call above with one argument, out of line: for an engine
// function that is not a remembered built-in of one argument. Inlined into
// call_one, it would cost 2 instructions per d.Reset() on pellory, both
// Pythons, and tamsel-py3.12 (bench/callgrind_one.sh <key> Reset), and 208
// to 228 bytes of each of pellory's and tamsel's AArch64 libraries
// (bench/run.py --measures size).
[[gnu::cold, gnu::noinline]] inline PyObject* call_one_generic(FunctionId id, PyObject* arg) noexcept {
    return call(id, &arg, 1);
}

// The engine function `id` called with the one argument `arg`. Always
// inlined: GCC inlines it into corvane's and brindel's entry points of the
// methods taking only self only while it stays as small as it is now, and
// called instead it costs 20 to 22 instructions more per d.Reset()
// (bench/callgrind_one.sh <key> Reset), so that a change nearby could cost
// them unseen.
[[gnu::always_inline]] inline PyObject* call_one(FunctionId id, PyObject* arg) noexcept {
    const FetchMemo& memo = fetch_memos[id];
    if (__builtin_expect(memo.valid_for_one_argument(), 1)) return call_remembered_builtin(memo, arg);
    return call_one_generic(id, arg);
}

}  // namespace engine

#pragma GCC visibility pop
