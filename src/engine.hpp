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
struct Remembered {
    uint64_t globals_version;
    PyObject* module;
    PyObject* dict;
    uint64_t dict_version;
    PyObject* value;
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
    // The __class__ of a module can be reassigned, and no version records
    // that: the type is checked at every call.
    if (__builtin_expect(compat::dict_version(state::globals) == remembered.globals_version, 1) &&
        __builtin_expect(Py_TYPE(remembered.module) == &PyModule_Type, 1) &&
        __builtin_expect(compat::dict_version(remembered.dict) == remembered.dict_version, 1)) {
        Py_INCREF(remembered.value);
        return remembered.value;
    }
    return fetch_slow(function);
}

// Calls an engine function with positional arguments only.
[[gnu::noinline]] PyObject* call(PyObject* function, PyObject* const* args, size_t nargs) noexcept;

// Calls an engine function with one argument. A built-in function of one
// argument is called as the interpreter's own specialised call does it.
inline PyObject* call_one(PyObject* function, PyObject* arg) noexcept {
    if (__builtin_expect(compat::is_builtin_of_one_argument(function), 1))
        return compat::call_builtin_of_one_argument(function, arg);
    return call(function, &arg, 1);
}

}  // namespace engine
