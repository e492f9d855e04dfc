// The call sites into the native engine module: the lookup of the module
// global that holds it, the fetch of an engine function, and the call.
//
// Both lookups run afresh at every call in behaviour: what they find is
// remembered only together with the version tag of the dictionary it was
// found in, and used only while that tag is unchanged, so any rebinding or
// deletion is seen by the very next call. Anything but an exact module
// found in the module globals takes the ordinary path.
#pragma once

#include <Python.h>

#include <cstdint>

#include "names.hpp"
#include "python_compat.hpp"
#include "state.hpp"

namespace engine {

// A lookup result, valid while `dict` still carries `version`. `dict` is
// only ever compared, never followed, so it may name a dead dictionary.
struct Remembered {
    PyObject* dict;
    uint64_t version;
    PyObject* value;  // borrowed from `dict`
};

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

// The module global holding the native engine module, remembered with the
// version of the module globals, and the dictionary of that module when it
// is an exact module (a module's dictionary is fixed for its lifetime).
struct RememberedModule {
    uint64_t version;
    PyObject* module;
    PyObject* dict;
};

extern const names::Id function_names[function_count];
extern RememberedModule native_module;
extern Remembered functions[function_count];

// The global `name`: module globals, then builtins, then NameError. A new
// reference, or null with the exception set.
PyObject* lookup_global(PyObject* name) noexcept;

[[gnu::cold, gnu::noinline]] PyObject* fetch_slow(Function function) noexcept;

// The engine function, fetched from the module global that holds the native
// engine module: a new reference, or null with the exception set.
inline PyObject* fetch(Function function) noexcept {
    const Remembered& remembered = functions[function];
    if (__builtin_expect(compat::dict_version(state::globals) == native_module.version, 1) &&
        __builtin_expect(remembered.dict == native_module.dict && remembered.dict, 1) &&
        __builtin_expect(compat::dict_version(remembered.dict) == remembered.version, 1)) {
        Py_INCREF(remembered.value);
        return remembered.value;
    }
    return fetch_slow(function);
}

// Calls an engine function with positional arguments only.
inline PyObject* call(PyObject* function, PyObject* const* args, size_t nargs) noexcept {
    return compat::call_positional(function, args, nargs);
}

}  // namespace engine
