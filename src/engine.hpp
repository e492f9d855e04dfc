// The call sites into the native engine module: the lookup of the module
// global that holds it, the fetch of an engine function, and the call.
//
// Both lookups run afresh at every call in behaviour: what they find is
// remembered only together with the version tags of the dictionaries it was
// found in, and used only while those tags are unchanged, so any rebinding
// or deletion is seen by the very next call. Anything but an exact module
// found in the module globals takes the ordinary path every time.
#pragma once

#include <Python.h>

#include <cstdint>

#include "names.hpp"
#include "python_compat.hpp"
#include "state.hpp"

// The library's data is its own: hidden, it is addressed directly rather
// than through the global offset table.
#pragma GCC visibility push(hidden)

namespace engine {

// The engine functions the methods call, each with its remembered fetch.
enum Function : unsigned char {
    new_KestrikDetect,
    KestrikDetect_swiginit,
    KestrikDetect_Reset,
    KestrikDetect_RunDetection,
    KestrikDetect_SetSensitivity,
    KestrikDetect_SetHighSensitivity,
    KestrikDetect_GetSensitivity,
    KestrikDetect_SetAudioGain,
    KestrikDetect_UpdateModel,
    KestrikDetect_NumHotwords,
    KestrikDetect_ApplyFrontend,
    KestrikDetect_SampleRate,
    KestrikDetect_NumChannels,
    KestrikDetect_BitsPerSample,
    function_count
};

// One engine function's fetch, remembered. While the module globals carry
// `globals_version`, `module` is still the object bound to the global (and
// alive); while it is an exact module, `dict` is its dictionary; while that
// carries `dict_version`, `value` is what it holds under the name. Versions
// are never 0, so a zeroed entry is never valid.
//
// When `value` is a built-in function of one argument, `one_argument` and
// `one_argument_self` are its C function and the self it passes, neither of
// which can change, and `one_argument_version` is `dict_version`; otherwise
// it is 0, so that a one-argument call checks its own kind of call and its
// validity at once.
struct Remembered {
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
extern Remembered functions[function_count];

// The global `name`: module globals, then builtins, then NameError. A new
// reference, or null with the exception set.
PyObject* lookup_global(PyObject* name) noexcept;

[[gnu::cold, gnu::noinline]] PyObject* fetch_slow(Function function) noexcept;

// The engine function, fetched from the module global that holds the native
// engine module: a new reference, or null with the exception set.
inline PyObject* fetch(Function function) noexcept {
    const Remembered& remembered = functions[function];
    if (remembered.valid()) {
        Py_INCREF(remembered.value);
        return remembered.value;
    }
    return fetch_slow(function);
}

// Calls an engine function with positional arguments only.
[[gnu::noinline]] PyObject* call(PyObject* function, PyObject* const* args, size_t nargs) noexcept;

// Any call but that of a remembered built-in function of one argument with
// its one argument: through the remembered fetch where it is valid, after a
// fresh fetch otherwise.
[[gnu::cold, gnu::noinline]] PyObject* call_otherwise(Function function, PyObject* const* args,
                                                      size_t nargs) noexcept;

// Calls a remembered engine function, holding a reference to it meanwhile.
[[gnu::noinline]] PyObject* call_remembered(PyObject* function, PyObject* const* args, size_t nargs) noexcept;

// Calls a remembered built-in function of one argument as the interpreter's
// own specialised call does: its C function directly, within the recursion
// guard, holding a reference to it meanwhile.
inline PyObject* call_remembered_one(const Remembered& remembered, PyObject* arg) noexcept {
    compat::CallGuard guard;
    if (!guard.enter()) return nullptr;
    // Entering the guard changes nothing remembered; reading it only now
    // keeps fewer values alive across that call.
    PyObject* function = remembered.value;
    Py_INCREF(function);
    PyObject* result = remembered.one_argument(remembered.one_argument_self, arg);
    guard.leave();
    result = compat::checked_result(function, result, [&guard] { return guard.exception_pending(); });
    return compat::release_then(function, result);
}

// The engine function `function` called with the positional arguments
// `args`: its result, or null with the exception set.
inline PyObject* call_function(Function function, PyObject* const* args, size_t nargs) noexcept {
    const Remembered& remembered = functions[function];
    if (compat::calls_builtins_of_one_argument && nargs == 1) {
        if (__builtin_expect(remembered.valid_for_one_argument(), 1)) return call_remembered_one(remembered, args[0]);
    } else if (__builtin_expect(remembered.valid(), 1)) {
        return call_remembered(remembered.value, args, nargs);
    }
    return call_otherwise(function, args, nargs);
}

}  // namespace engine

#pragma GCC visibility pop
