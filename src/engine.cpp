#include "engine.hpp"

namespace engine {

const names::Id function_names[function_count] = {
    names::new_KestrikDetect,
    names::KestrikDetect_swiginit,
    names::KestrikDetect_Reset,
    names::KestrikDetect_RunDetection,
    names::KestrikDetect_SetSensitivity,
    names::KestrikDetect_SetHighSensitivity,
    names::KestrikDetect_GetSensitivity,
    names::KestrikDetect_SetAudioGain,
    names::KestrikDetect_UpdateModel,
    names::KestrikDetect_NumHotwords,
    names::KestrikDetect_ApplyFrontend,
    names::KestrikDetect_SampleRate,
    names::KestrikDetect_NumChannels,
    names::KestrikDetect_BitsPerSample,
};

Remembered functions[function_count];

namespace {

// A borrowed value of an exact dict, or null. The version it was found
// under, unless the lookup itself changed the dict.
PyObject* lookup_versioned(PyObject* dict, PyObject* name, uint64_t& version) noexcept {
    uint64_t before = compat::dict_version(dict);
    PyObject* value = PyDict_GetItemWithError(dict, name);
    version = compat::dict_version(dict) == before ? before : 0;
    return value;
}

[[gnu::cold]] PyObject* not_defined(PyObject* name) noexcept {
    compat::raise_format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

PyObject* from_builtins(PyObject* name) noexcept {
    PyObject* value = PyObject_GetAttr(state::builtins, name);
    return value ? value : not_defined(name);
}

// The global `name` as the methods see it: a new reference, with the
// version of the module globals it was found under (0 when it was not found
// there).
PyObject* global_versioned(PyObject* name, uint64_t& globals_version) noexcept {
    PyObject* value = lookup_versioned(state::globals, name, globals_version);
    if (value) {
        Py_INCREF(value);
        return value;
    }
    globals_version = 0;
    return PyErr_Occurred() ? nullptr : from_builtins(name);
}

void remember(Function function, uint64_t globals_version, PyObject* module, PyObject* dict,
              uint64_t dict_version, PyObject* value) noexcept {
    PyObject* self = nullptr;
    PyCFunction one_argument = compat::builtin_of_one_argument(value, self);
    functions[function] = Remembered{globals_version, module, dict, dict_version, value,
                                     one_argument ? dict_version : 0, one_argument, self};
}

// The attribute of `owner`. An exact module's dictionary is read directly,
// which is what the attribute access finds first for these names since the
// module type defines none of them.
PyObject* attribute(PyObject* owner, uint64_t globals_version, Function function) noexcept {
    PyObject* name = names::get(function_names[function]);
    // A module made without __init__ may have no dictionary at all.
    PyObject* dict = Py_TYPE(owner) == &PyModule_Type ? PyModule_GetDict(owner) : nullptr;
    if (dict) {
        uint64_t dict_version;
        PyObject* value = lookup_versioned(dict, name, dict_version);
        if (value) {
            if (globals_version && dict_version)
                remember(function, globals_version, owner, dict, dict_version, value);
            Py_INCREF(value);
            return value;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    return PyObject_GetAttr(owner, name);
}

}  // namespace

PyObject* lookup_global(PyObject* name) noexcept {
    uint64_t globals_version;
    return global_versioned(name, globals_version);
}

PyObject* fetch_slow(Function function) noexcept {
    uint64_t globals_version;
    PyObject* owner = global_versioned(names::get(names::native_module_name), globals_version);
    if (!owner) return nullptr;
    PyObject* value = attribute(owner, globals_version, function);
    Py_DECREF(owner);
    return value;
}

PyObject* call(PyObject* function, PyObject* const* args, size_t nargs) noexcept {
    return compat::call_positional(function, args, nargs);
}

PyObject* call_otherwise(Function function, PyObject* const* args, size_t nargs) noexcept {
    if (functions[function].valid()) return call_remembered(functions[function].value, args, nargs);
    PyObject* callee = fetch_slow(function);
    if (!callee) return nullptr;
    PyObject* result = call(callee, args, nargs);
    Py_DECREF(callee);
    return result;
}

PyObject* call_remembered(PyObject* function, PyObject* const* args, size_t nargs) noexcept {
    Py_INCREF(function);
    PyObject* result = compat::call_positional(function, args, nargs);
    Py_DECREF(function);
    return result;
}

}  // namespace engine
