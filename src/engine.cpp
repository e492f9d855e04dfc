#include "engine.hpp"

namespace engine {

const names::Id function_names[function_count] = {
    names::new_KestrikDetect,
    names::KestrikDetect_swiginit,
#define DETECT_ENGINE_FUNCTION_NAME_ID(id, name, def_line, params, variadic) names::KestrikDetect_##id,
    DETECT_FORWARDING_METHODS(DETECT_ENGINE_FUNCTION_NAME_ID)
#undef DETECT_ENGINE_FUNCTION_NAME_ID
};

FetchMemo fetch_memos[function_count];

namespace {

// A borrowed value of an exact dict, or null. The version it was found
// under, unless the lookup itself changed the dict: then 0, not to be
// remembered (a memo under `before` would never match again either, since
// a dict's version tags are never reused).
PyObject* lookup_versioned(PyObject* dict, PyObject* name, uint64_t& version) noexcept {
    uint64_t before = compat::dict_version(dict);
    PyObject* value = PyDict_GetItemWithError(dict, name);
    version = compat::dict_version(dict) == before ? before : 0;
    return value;
}

[[gnu::cold]] PyObject* not_defined(PyObject* name) noexcept {
    errors::raise_format(PyExc_NameError, "name '%U' is not defined", name);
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

void remember(FunctionId id, uint64_t globals_version, PyObject* module, PyObject* dict, uint64_t dict_version,
              PyObject* value) noexcept {
    PyObject* self = nullptr;
    PyCFunction one_argument = builtin_of_one_argument(value, self);
    fetch_memos[id] = FetchMemo{globals_version, module, dict, dict_version, value,
                                one_argument ? dict_version : 0, one_argument, self};
}

// The attribute of `owner`. An exact module's dictionary is read directly,
// which is what the attribute access finds first for these names since the
// module type defines none of them.
PyObject* attribute(PyObject* owner, uint64_t globals_version, FunctionId id) noexcept {
    PyObject* name = names::get(function_names[id]);
    // A module made without __init__ may have no dictionary at all.
    PyObject* dict = Py_TYPE(owner) == &PyModule_Type ? PyModule_GetDict(owner) : nullptr;
    if (dict) {
        uint64_t dict_version;
        PyObject* value = lookup_versioned(dict, name, dict_version);
        if (value) {
            if (globals_version && dict_version) remember(id, globals_version, owner, dict, dict_version, value);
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

PyObject* fetch_afresh(FunctionId id) noexcept {
    uint64_t globals_version;
    PyObject* owner = global_versioned(names::get(names::native_module_name), globals_version);
    if (!owner) return nullptr;
    PyObject* value = attribute(owner, globals_version, id);
    Py_DECREF(owner);
    return value;
}

PyObject* call_remembered(PyObject* function, PyObject* const* args, size_t nargs) noexcept {
    Py_INCREF(function);
    PyObject* result = call_positional(function, args, nargs);
    Py_DECREF(function);
    return result;
}

PyObject* fetch_and_call(FunctionId id, PyObject* const* args, size_t nargs) noexcept {
    PyObject* function = fetch_afresh(id);
    if (!function) return nullptr;
    PyObject* result = call_positional(function, args, nargs);
    Py_DECREF(function);
    return result;
}

}  // namespace engine
