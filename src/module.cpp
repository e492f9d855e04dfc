// The module's start-up: the entry point, the module definition, and the
// create and exec steps of multi-phase initialisation, in the order they run.
#include "python.hpp"

#include "config.hpp"
#include "detect.hpp"
#include "engine.hpp"
#include "errors.hpp"
#include "method_type.hpp"
#include "names.hpp"
#include "profile.hpp"
#include "python_compat.hpp"
#include "state.hpp"
#include "traceback.hpp"
#include "cold_refcounts.hpp"

namespace state {
PyObject* module;
PyObject* globals;
PyObject* builtins;
}  // namespace state

namespace {

// --- the running Python --------------------------------------------------------

// Digits from *text on, advancing past them.
long read_number(const char*& text) noexcept {
    long number = 0;
    while (*text >= '0' && *text <= '9') number = number * 10 + (*text++ - '0');
    return number;
}

struct Version {
    long major, minor;
};

// The running version as its text gives it: the digits before the first
// dot and those right after it. A field that does not follow a dot reads 0.
Version version_from_text() noexcept {
    const char* text = Py_GetVersion();
    long major = read_number(text);
    if (*text == '.') ++text;
    return Version{major, read_number(text)};
}

// The running version: its packed number where the module reads one and
// the interpreter has it, else its text.
Version running_version() noexcept {
    if (unsigned long packed = compat::numeric_version())
        return Version{static_cast<long>((packed >> 24) & 0xff), static_cast<long>((packed >> 16) & 0xff)};
    return version_from_text();
}

bool running_is_target(Version running) noexcept {
    return running.major == config::python_major && running.minor == config::python_minor;
}

// --- create step -------------------------------------------------------------

// The first interpreter to import the module, for good.
compat::InterpreterKey first_interpreter = compat::no_interpreter;

bool interpreter_guard() noexcept {
    compat::InterpreterKey current = compat::current_interpreter();
    if (first_interpreter == compat::no_interpreter) {
        first_interpreter = current;
        compat::hold_interpreter(current);
        return current != compat::no_interpreter;
    }
    if (current != first_interpreter) {
        errors::raise_format(PyExc_ImportError, "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        return false;
    }
    return true;
}

// Copies spec.<attribute> into the module's dictionary; a spec without the
// attribute skips it.
bool copy_spec_attribute(PyObject* spec, const char* attribute, PyObject* dict, const char* key,
                         bool skip_none) noexcept {
    PyObject* value = PyObject_GetAttrString(spec, attribute);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    bool stored = (skip_none && value == Py_None) || PyDict_SetItemString(dict, key, value) == 0;
    Py_DECREF(value);
    return stored;
}

PyObject* create(PyObject* spec, PyModuleDef*) noexcept {
    // Under another Python the exec step refuses the module, and the
    // guard's functions may be missing there: it waits for the target.
    if (running_is_target(running_version()) && !interpreter_guard()) return nullptr;
    if (state::module) {
        Py_INCREF(state::module);
        return state::module;
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module);
    if (!copy_spec_attribute(spec, "loader", dict, "__loader__", false) ||
        !copy_spec_attribute(spec, "origin", dict, "__file__", false) ||
        !copy_spec_attribute(spec, "parent", dict, "__package__", false) ||
        !copy_spec_attribute(spec, "submodule_search_locations", dict, "__path__", true)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

// --- exec step -----------------------------------------------------------------

// Ends a failed exec step once the module reference is set: an entry at
// `line` (none for 0), and the module reference released so that the next
// import starts over.
[[gnu::cold, gnu::noinline]] int fail(int line) noexcept {
    if (line) traceback::add(traceback::init_function, line);
    Py_CLEAR(state::module);
    return -1;
}

// 1 to go on, 0 when this module is already initialised, -1 on error.
int reinitialisation_guard(PyObject* module) noexcept {
    if (!state::module) return 1;
    if (state::module == module) return 0;
    errors::raise_format(PyExc_RuntimeError, "Module '" MODULE_NAME "' has already been imported. Re-initialisation is not supported.");
    return -1;
}

// The version warning. False when it was turned into an error.
bool warn_on_version_mismatch(Version running) noexcept {
    char message[200];
    PyOS_snprintf(message, sizeof message, profile::version_warning_format, config::python_major,
                  config::python_minor, MODULE_NAME, static_cast<int>(running.major),
                  static_cast<int>(running.minor));
    return PyErr_WarnEx(nullptr, message, 1) == 0;
}

// Whether the module has a build for `running`, among the other Pythons of
// its builds ("3.10 or 3.12").
bool other_build_for(Version running) noexcept {
    const char* text = config::other_pythons;
    while (*text) {
        if (*text < '0' || *text > '9') {
            ++text;
            continue;
        }
        long major = read_number(text);
        long minor = *text == '.' ? read_number(++text) : -1;
        if (major == running.major && minor == running.minor) return true;
    }
    return false;
}

// The ImportError after the warning: which Python the module is for, and
// what to take instead.
[[gnu::cold, gnu::noinline]] void refuse_running_version(Version running) noexcept {
#define REFUSAL MODULE_NAME " is built for Python %d.%d and cannot run under Python %ld.%ld: "
    int major = config::python_major, minor = config::python_minor;
    if (other_build_for(running))
        errors::raise_format(PyExc_ImportError, REFUSAL "use the " MODULE_NAME " built for Python %ld.%ld", major,
                             minor, running.major, running.minor, running.major, running.minor);
    else if (*config::other_pythons)
        errors::raise_format(PyExc_ImportError, REFUSAL "use Python %d.%d, or Python %s with the " MODULE_NAME " built for it",
                             major, minor, running.major, running.minor, major, minor, config::other_pythons);
    else
        errors::raise_format(PyExc_ImportError, REFUSAL "run it under Python %d.%d", major, minor, running.major,
                             running.minor, major, minor);
#undef REFUSAL
}

// Whether the module runs under this Python: only under its target, for
// which it was compiled against that version's object layouts. Under any
// other it warns and then refuses: false, with the exception set.
bool runs_under_this_python() noexcept {
    Version running = running_version();
    if (running_is_target(running)) return true;
    if (warn_on_version_mismatch(running)) refuse_running_version(running);
    return false;
}

// Takes hold of the module globals and the builtins module, and gives the
// module its __builtins__.
int take_globals_and_builtins(PyObject* module) noexcept {
    Py_INCREF(module);
    state::module = module;
    PyObject* globals = PyModule_GetDict(module);
    if (!globals) return fail(profile::early_failure_line);
    Py_INCREF(globals);
    Py_XSETREF(state::globals, globals);
    PyObject* builtins = PyImport_AddModule("builtins");
    if (!builtins) return fail(profile::early_failure_line);
    Py_INCREF(builtins);
    Py_XSETREF(state::builtins, builtins);
    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0) return fail(profile::early_failure_line);
    return 0;
}

// The module under its bare name too, unless that key is taken. The name
// table's string needs no allocation, and a failed lookup fails the step:
// a key that could not be looked up must not count as free.
bool enter_bare_name(PyObject* module) noexcept {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* name = names::get(names::module_name);
    if (PyDict_GetItemWithError(modules, name)) return true;
    return !PyErr_Occurred() && PyDict_SetItem(modules, name, module) == 0;
}

// --- the native engine module ------------------------------------------------

// The native engine module as sys.modules knows it under the package's
// name, "." and its own name: a new reference or null.
PyObject* native_module_from_sys_modules(PyObject* package) noexcept {
    const char* package_name = PyModule_GetName(package);
    if (!package_name) return nullptr;
    PyObject* prefix = PyUnicode_FromFormat("%s%U", package_name, names::get(names::dot));
    if (!prefix) return nullptr;
    PyObject* full_name = PyUnicode_Concat(prefix, names::get(names::native_module_name));
    Py_DECREF(prefix);
    if (!full_name) return nullptr;
    PyObject* module = compat::imported_module(full_name);
    Py_DECREF(full_name);
    // None there is the interpreter's mark of a module known not to exist.
    if (module == Py_None) Py_CLEAR(module);
    return module;
}

// The package's attribute named after the native engine module.
PyObject* native_module_of(PyObject* package) noexcept {
    PyObject* native_name = names::get(names::native_module_name);
    PyObject* native = PyObject_GetAttr(package, native_name);
    if (native) return native;
    bool attribute_error = PyErr_ExceptionMatches(PyExc_AttributeError);
    if (profile::sys_modules_fallback && attribute_error) {
        PyErr_Clear();
        native = native_module_from_sys_modules(package);
        if (native) return native;
    }
    if (!profile::package_read_error_becomes_import_error && !attribute_error) return nullptr;
    errors::raise_format(PyExc_ImportError, "cannot import name %S", native_name);
    return nullptr;
}

// Line 5: from . import _pellory
bool import_native_module() noexcept {
    PyObject* native_name = names::get(names::native_module_name);
    PyObject* locals = PyDict_New();
    PyObject* fromlist = PyList_New(1);
    PyObject* package = nullptr;
    if (locals && fromlist) {
        Py_INCREF(native_name);
        PyList_SET_ITEM(fromlist, 0, native_name);
        package = PyImport_ImportModuleLevelObject(names::get(names::empty), state::globals, locals, fromlist, 1);
    }
    Py_XDECREF(fromlist);
    Py_XDECREF(locals);
    if (!package) return false;
    PyObject* native = native_module_of(package);
    bool stored = native && PyDict_SetItem(state::globals, native_name, native) == 0;
    Py_XDECREF(native);
    Py_DECREF(package);
    return stored;
}

// --- the class -------------------------------------------------------------------

// Lines 7 to 47: the class namespace. Returns the failing line, or 0.
int fill_namespace(PyObject* ns) noexcept {
    if (PyDict_SetItem(ns, names::get(names::__module__), names::get(names::module_name)) < 0 ||
        PyDict_SetItem(ns, names::get(names::__qualname__), names::get(names::Detect)) < 0)
        return traceback::init_line_class;
    for (int i = 0; i < detect::count; ++i) {
        const detect::Method& method = detect::methods[i];
        PyObject* method_object =
            method_type::make(static_cast<detect::Id>(i), names::get(names::module_name), state::globals);
        bool stored = method_object && PyDict_SetItem(ns, names::get(method.signature.name), method_object) == 0;
        Py_XDECREF(method_object);
        if (!stored) return method.def_line;
    }
    PyObject* engine = engine::lookup_global(names::get(names::native_module_name));
    if (!engine) return traceback::init_line_destroy;
    PyObject* destroy = PyObject_GetAttr(engine, names::get(names::delete_KestrikDetect));
    Py_DECREF(engine);
    bool stored = destroy && PyDict_SetItem(ns, names::get(names::__swig_destroy__), destroy) == 0;
    Py_XDECREF(destroy);
    return stored ? 0 : traceback::init_line_destroy;
}

// Line 7: Detect = type("Detect", (), ns)
bool make_class(PyObject* ns) noexcept {
    PyObject* bases = PyTuple_New(0);
    if (!bases) return false;
    PyObject* cls = PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type), names::get(names::Detect),
                                                 bases, ns, nullptr);
    Py_DECREF(bases);
    if (!cls) return false;
    bool stored = PyDict_SetItem(state::globals, names::get(names::Detect), cls) == 0;
    Py_DECREF(cls);
    return stored;
}

// Line 49: _pellory.KestrikDetect_swigregister(Detect)
bool register_class() noexcept {
    PyObject* engine = engine::lookup_global(names::get(names::native_module_name));
    if (!engine) return false;
    PyObject* swigregister = PyObject_GetAttr(engine, names::get(names::KestrikDetect_swigregister));
    Py_DECREF(engine);
    if (!swigregister) return false;
    PyObject* result = nullptr;
    PyObject* cls = engine::lookup_global(names::get(names::Detect));
    if (cls) {
        result = PyObject_CallFunctionObjArgs(swigregister, cls, nullptr);
        Py_DECREF(cls);
    }
    Py_DECREF(swigregister);
    Py_XDECREF(result);
    return result != nullptr;
}

// Line 1: __test__ = {}
bool store_test_dict() noexcept {
    PyObject* test = PyDict_New();
    bool stored = test && PyDict_SetItem(state::globals, names::get(names::__test__), test) == 0;
    Py_XDECREF(test);
    return stored;
}

int exec(PyObject* module) noexcept {
    int guard = reinitialisation_guard(module);
    if (guard <= 0) return guard;
    if constexpr (profile::version_warning_first) {
        if (!runs_under_this_python() || method_type::ready() < 0) return -1;
        if (take_globals_and_builtins(module) < 0) return -1;
    } else {
        if (take_globals_and_builtins(module) < 0) return -1;
        if (!runs_under_this_python() || method_type::ready() < 0) return fail(0);
    }
    if (!names::build()) return fail(profile::early_failure_line);
    if (!enter_bare_name(module)) return fail(traceback::init_line_module);
    int failed_def_line;
    if (!method_type::build_code_objects(failed_def_line))
        return fail(config::code_errors_at_def_line && failed_def_line ? failed_def_line : traceback::init_line_module);
    if (!import_native_module()) return fail(traceback::init_line_import);
    PyObject* ns = PyDict_New();
    if (!ns) return fail(traceback::init_line_class);
    int line = fill_namespace(ns);
    if (!line && !make_class(ns)) line = traceback::init_line_class;
    Py_DECREF(ns);
    if (line) return fail(line);
    if (!register_class()) return fail(traceback::init_line_register);
    if (!store_test_dict()) return fail(traceback::init_line_module);
    return 0;
}

PyMethodDef module_functions[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, MODULE_NAME, nullptr, 0, module_functions, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* MODULE_INIT_FUNCTION() {
    return PyModuleDef_Init(&module_definition);
}
