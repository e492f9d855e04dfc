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

Remembered native_module;
Remembered functions[function_count];

namespace {

// A borrowed value of an exact dict, remembered when no change of the dict
// happened during the lookup itself.
PyObject* lookup_remembering(PyObject* dict, PyObject* name, Remembered& remembered) noexcept {
    uint64_t version = compat::dict_version(dict);
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (value && compat::dict_version(dict) == version) remembered = Remembered{dict, version, value};
    return value;
}

[[gnu::cold]] PyObject* not_defined(PyObject* name) noexcept {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

PyObject* from_builtins(PyObject* name) noexcept {
    PyObject* value = PyObject_GetAttr(state::builtins, name);
    return value ? value : not_defined(name);
}

// The native engine module as the methods see it: a new reference.
PyObject* native_module_global() noexcept {
    PyObject* name = names::get(names::native_module_name);
    PyObject* value = lookup_remembering(state::globals, name, native_module);
    if (value) {
        Py_INCREF(value);
        return value;
    }
    return PyErr_Occurred() ? nullptr : from_builtins(name);
}

// The attribute of `owner`. An exact module's dictionary is read directly,
// which is what the attribute access finds first for these names since the
// module type defines none of them.
PyObject* attribute(PyObject* owner, Function function) noexcept {
    PyObject* name = names::get(function_names[function]);
    if (Py_TYPE(owner) == &PyModule_Type) {
        PyObject* value = lookup_remembering(PyModule_GetDict(owner), name, functions[function]);
        if (value) {
            Py_INCREF(value);
            return value;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    return PyObject_GetAttr(owner, name);
}

}  // namespace

PyObject* lookup_global(PyObject* name) noexcept {
    PyObject* value = PyDict_GetItemWithError(state::globals, name);
    if (value) {
        Py_INCREF(value);
        return value;
    }
    return PyErr_Occurred() ? nullptr : from_builtins(name);
}

PyObject* fetch_slow(Function function) noexcept {
    PyObject* owner = native_module_global();
    if (!owner) return nullptr;
    PyObject* value = attribute(owner, function);
    Py_DECREF(owner);
    return value;
}

}  // namespace engine
