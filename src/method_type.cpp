#include "method_type.hpp"

#include <cstddef>

#include "binding.hpp"
#include "config.hpp"
#include "errors.hpp"
#include "names.hpp"
#include "profile.hpp"
#include "python_compat.hpp"
#include "cold_refcounts.hpp"

namespace method_type {

namespace {

// The word that names the type in its repr and in its warnings.
#define FUNCTION_WORD "proxy_function"

// The dotted form makes Python report the module's name as the type's __module__; the bare word
// makes it "builtins".
constexpr const char* type_name = profile::function_type_name_has_module ? MODULE_NAME "." FUNCTION_WORD : FUNCTION_WORD;

// Instances are reached by casting PyObject*, so the header stays at the front. A field added here
// also needs a starting value in make() and, if it owns a Python object, a place in traverse and
// in clear or dealloc.
struct MethodObject {
    PyObject_HEAD
#if PROFILE_ARRAY_FORM_CALLS
    vectorcallfunc vectorcall;
#endif
    // Points into detect::method_table and is not owned.
    PyMethodDef* def;
    // Head of the weak reference list, which the interpreter maintains through tp_weaklistoffset;
    // it must start null.
    PyObject* weakrefs;
    // The interpreter reaches this field too, through tp_dictoffset, when arbitrary attributes are
    // read or set.
    PyObject* dict;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    // Shared: method objects made for the same id hold references to one code object.
    PyObject* code;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
};

// Zero-initialised; ready() tells from its READY flag whether the slots still have to be filled.
PyTypeObject type;

MethodObject* as_method(PyObject* self) noexcept { return reinterpret_cast<MethodObject*>(self); }

PyObject* new_reference(PyObject* value) noexcept {
    Py_INCREF(value);
    return value;
}

// Turns a null field into None for Python. The result is a new reference in both cases, as a
// getter must return.
PyObject* or_none(PyObject* value) noexcept { return new_reference(value ? value : Py_None); }

// Replaces a field with a new reference to `value` (which may be null).
void store(PyObject*& field, PyObject* value) noexcept {
    // Taking the new reference first keeps the value alive when it is the very object the field
    // already holds.
    Py_XINCREF(value);
    Py_XSETREF(field, value);
}

int type_error(const char* message) noexcept {
    errors::raise_format(PyExc_TypeError, "%s", message);
    return -1;
}

// Stored defaults never take part in binding; the warning says so.
int warn_defaults_unused(const char* message) noexcept {
    // Gives 0 to go on, or -1 when the user's warning filters raise the warning as an exception.
    if constexpr (profile::defaults_setters_warn) return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
    return 0;
}

// --- attributes ------------------------------------------------------------

PyObject* get_name(PyObject* self, void*) noexcept {
    MethodObject* f = as_method(self);
    // Interned from the C name on first use. If that fails the field stays null, the exception is
    // passed on, and a later read tries again.
    if (!f->name) f->name = PyUnicode_InternFromString(f->def->ml_name);
    return f->name ? new_reference(f->name) : nullptr;
}

int set_name(PyObject* self, PyObject* value, void*) noexcept {
    if (!value || !PyUnicode_Check(value)) return type_error("__name__ must be set to a string object");
    store(as_method(self)->name, value);
    return 0;
}

PyObject* get_qualname(PyObject* self, void*) noexcept { return new_reference(as_method(self)->qualname); }

// The string check matters beyond this field: repr formats it with %U, which needs a str, and
// __reduce__ returns it as the name pickle looks up. Deletion is refused, so the field never
// becomes null here.
int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    if (!value || !PyUnicode_Check(value)) return type_error("__qualname__ must be set to a string object");
    store(as_method(self)->qualname, value);
    return 0;
}

PyObject* get_module(PyObject* self, void*) noexcept { return or_none(as_method(self)->module); }

int set_module(PyObject* self, PyObject* value, void*) noexcept {
    store(as_method(self)->module, value);
    return 0;
}

PyObject* get_doc(PyObject* self, void*) noexcept { return or_none(as_method(self)->doc); }

// Accepts an object of any type, and deletion makes __doc__ read as None. make() starts the field
// at null, so the docstring is None until something sets it.
int set_doc(PyObject* self, PyObject* value, void*) noexcept {
    store(as_method(self)->doc, value);
    return 0;
}

PyObject* get_dict(PyObject* self, void*) noexcept {
    MethodObject* f = as_method(self);
    if (!f->dict) f->dict = PyDict_New();
    return f->dict ? new_reference(f->dict) : nullptr;
}

int set_dict(PyObject* self, PyObject* value, void*) noexcept {
    // Deletion arrives as a null value and gets a message of its own; a replacement must be a dict
    // or a subclass of it.
    if (!value) return type_error("function's dictionary may not be deleted");
    if (!PyDict_Check(value)) return type_error("setting function's dictionary to a non-dict");
    store(as_method(self)->dict, value);
    return 0;
}

PyObject* get_globals(PyObject* self, void*) noexcept { return or_none(as_method(self)->globals); }

PyObject* get_closure(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* get_code(PyObject* self, void*) noexcept { return new_reference(as_method(self)->code); }

PyObject* get_defaults(PyObject* self, void*) noexcept { return or_none(as_method(self)->defaults); }

int set_defaults(PyObject* self, PyObject* value, void*) noexcept {
    // Null (deletion) and None skip the type check, since both mean "no defaults".
    if (value && value != Py_None && !PyTuple_Check(value))
        return type_error("__defaults__ must be set to a tuple object");
    // The warning precedes the store, so that if it is raised as an exception the assignment has
    // had no effect.
    if (warn_defaults_unused("changes to " FUNCTION_WORD
                             ".__defaults__ will not currently affect the values used in function calls") < 0)
        return -1;
    store(as_method(self)->defaults, value == Py_None ? nullptr : value);
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) noexcept { return or_none(as_method(self)->kwdefaults); }

int set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
    if (value && value != Py_None && !PyDict_Check(value))
        return type_error("__kwdefaults__ must be set to a dict object");
    if (warn_defaults_unused("changes to " FUNCTION_WORD
                             ".__kwdefaults__ will not currently affect the values used in function calls") < 0)
        return -1;
    // None is folded into null, leaving one representation of "no keyword defaults"; the getter
    // turns it back into None.
    store(as_method(self)->kwdefaults, value == Py_None ? nullptr : value);
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) noexcept {
    MethodObject* f = as_method(self);
    // Made on demand and kept, so that annotations added to the returned dict persist.
    if (!f->annotations) f->annotations = PyDict_New();
    return f->annotations ? new_reference(f->annotations) : nullptr;
}

int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) return type_error("__annotations__ must be set to a dict object");
    store(as_method(self)->annotations, value);
    return 0;
}

// `_is_coroutine` or `__self__`, whichever the profile shows.
PyObject* get_profile_attribute(PyObject*, void*) noexcept {
    if constexpr (profile::method_has_is_coroutine) Py_RETURN_FALSE;
    Py_RETURN_NONE;
}

// Python 3.6 declares the row's name as a mutable string.
constexpr PyGetSetDef row(const char* name, getter get, setter set = nullptr) noexcept {
    // Casting to the member's declared type lets one table compile whether the headers use char*
    // or const char*.
    return {const_cast<decltype(PyGetSetDef::name)>(name), get, set, nullptr, nullptr};
}

// Both spellings of an attribute, such as __name__ and func_name, work on the same field.
// Assigning to a row without a setter, such as __code__, raises AttributeError. The final null row
// stops the interpreter's scan.
PyGetSetDef getset[] = {
    row("__name__", get_name, set_name),
    row("func_name", get_name, set_name),
    row("__qualname__", get_qualname, set_qualname),
    row("__module__", get_module, set_module),
    row("__doc__", get_doc, set_doc),
    row("func_doc", get_doc, set_doc),
    row("__dict__", get_dict, set_dict),
    row("func_dict", get_dict, set_dict),
    row("__globals__", get_globals),
    row("func_globals", get_globals),
    row("__closure__", get_closure),
    row("func_closure", get_closure),
    row("__code__", get_code),
    row("func_code", get_code),
    row("__defaults__", get_defaults, set_defaults),
    row("func_defaults", get_defaults, set_defaults),
    row("__kwdefaults__", get_kwdefaults, set_kwdefaults),
    row("__annotations__", get_annotations, set_annotations),
    row(profile::method_has_is_coroutine ? "_is_coroutine" : "__self__", get_profile_attribute),
    row(nullptr, nullptr),
};

// --- descriptor ------------------------------------------------------------

PyObject* descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
    // With the config switch on, an explicit __get__(None) gives the plain function back, like a
    // read through the class; with it off, None goes to PyMethod_New as the instance.
    if (!instance || (config::get_none_gives_function && instance == Py_None))
        return new_reference(self);
    return PyMethod_New(self, instance);
}

// Python-level __get__. The interpreter's own wrapper of the slot would turn
// a None instance into no instance, which the slot could not tell from a
// read through the class.
PyObject* dunder_get(PyObject* self, PyObject* args) noexcept {
    PyObject *instance, *owner = nullptr;
    // One or two arguments are accepted and owner stays null when omitted. The unpacked pointers
    // are borrowed from args, which outlives this call.
    if (!PyArg_UnpackTuple(args, "__get__", 1, 2, &instance, &owner)) return nullptr;
    return descr_get(self, instance, owner);
}

// Pickled by reference: the qualified name, looked up in __module__.
PyObject* reduce(PyObject* self, PyObject*) noexcept { return new_reference(as_method(self)->qualname); }

// Without METH_COEXIST the __get__ row would lose to the wrapper that PyType_Ready creates for
// tp_descr_get.
PyMethodDef methods[] = {
    {"__get__", dunder_get, METH_VARARGS | METH_COEXIST, nullptr},
    {"__reduce__", reduce, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<" FUNCTION_WORD " %U at %p>", as_method(self)->qualname, self);
}

// --- calls -----------------------------------------------------------------

#if PROFILE_ARRAY_FORM_CALLS

// The entry points of the fast-call profile take the vectorcall form
// themselves: the slot holds the entry point of the method.
vectorcallfunc vectorcall_of(PyMethodDef* def) noexcept {
    // The entry point must have been written with the vectorcall signature; the double cast only
    // satisfies the type system.
    return reinterpret_cast<vectorcallfunc>(reinterpret_cast<void (*)()>(def->ml_meth));
}

#else

using ArgsEntry = PyObject* (*)(PyObject*, PyObject*, PyObject*);

// The method object binds a one-parameter method's call itself; the
// others bind in their entry points.
PyObject* classic_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    PyMethodDef* def = as_method(self)->def;
    if (def->ml_flags & METH_O) {
        if (!binding::bind_one_argument(def, args, kwargs)) return nullptr;
        return def->ml_meth(self, PyTuple_GET_ITEM(args, 0));
    }
    auto entry = reinterpret_cast<ArgsEntry>(reinterpret_cast<void (*)()>(def->ml_meth));
    return entry(self, args, kwargs);
}

#endif

// --- lifetime --------------------------------------------------------------

// Every reference a method object holds, as offsets into the object, for
// loops instead of one statement per field: 208 to 384 bytes less in each
// AArch64 library (bench/run.py --measures size); a byte per field keeps
// the tables small.
using Field = unsigned char;

#define METHOD_FIELD(name) static_cast<Field>(offsetof(MethodObject, name))

constexpr Field held_fields[] = {
    METHOD_FIELD(dict),     METHOD_FIELD(name),     METHOD_FIELD(qualname),   METHOD_FIELD(module),
    METHOD_FIELD(doc),      METHOD_FIELD(globals),  METHOD_FIELD(code),       METHOD_FIELD(defaults),
    METHOD_FIELD(kwdefaults), METHOD_FIELD(annotations),
};

// The qualified name and the code object stay until deallocation, since
// the getters, the repr and __reduce__ rely on them.
constexpr Field cleared_fields[] = {
    METHOD_FIELD(dict),     METHOD_FIELD(name),     METHOD_FIELD(module),     METHOD_FIELD(doc),
    METHOD_FIELD(globals),  METHOD_FIELD(defaults), METHOD_FIELD(kwdefaults), METHOD_FIELD(annotations),
};

#undef METHOD_FIELD

static_assert(sizeof(MethodObject) - 1 <= static_cast<Field>(-1), "every field's offset must fit a Field");

PyObject*& field(PyObject* self, Field offset) noexcept {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
}

int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    for (Field offset : held_fields) Py_VISIT(field(self, offset));
    return 0;
}

int clear(PyObject* self) noexcept {
    for (Field offset : cleared_fields) Py_CLEAR(field(self, offset));
    return 0;
}

void dealloc(PyObject* self) noexcept {
    // The object leaves the collector's list before its fields are released, as a release can
    // itself trigger a collection.
    PyObject_GC_UnTrack(self);
    if (as_method(self)->weakrefs) PyObject_ClearWeakRefs(self);
    clear(self);
    // These two are skipped by clear and so are released here, or they would leak.
    Py_CLEAR(as_method(self)->qualname);
    Py_CLEAR(as_method(self)->code);
    // Freed through the object's actual type, so that an instance of a subclass uses that type's
    // own tp_free.
    Py_TYPE(self)->tp_free(self);
}

// Must run before PyType_Ready, which reads these slots to build the type's attributes and to
// inherit what is left null.
void fill_type() noexcept {
    compat::set_refcount(reinterpret_cast<PyObject*>(&type), 1);
    type.tp_name = type_name;
    type.tp_basicsize = sizeof(MethodObject);
    type.tp_dealloc = dealloc;
    type.tp_repr = repr;
    type.tp_traverse = traverse;
    type.tp_clear = clear;
    type.tp_weaklistoffset = offsetof(MethodObject, weakrefs);
    type.tp_dictoffset = offsetof(MethodObject, dict);
    type.tp_methods = methods;
    type.tp_getset = getset;
    type.tp_descr_get = descr_get;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    if (profile::function_type_subclassable) type.tp_flags |= Py_TPFLAGS_BASETYPE;
#if PROFILE_ARRAY_FORM_CALLS
    // HAVE_VECTORCALL makes the offset below count, so each instance must have its vectorcall
    // field set, as make() does.
    type.tp_flags |= Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL;
    type.tp_vectorcall_offset = offsetof(MethodObject, vectorcall);
    type.tp_call = PyVectorcall_Call;
#else
    type.tp_call = classic_call;
#endif
}

// What making the type ready puts into its dictionary: the wrappers of its
// three slots (__call__, __repr__ and __get__, which the method __get__
// then replaces), the methods and the attribute rows, without the tables'
// end rows. __doc__ and __module__ are attribute rows of its own, so the
// interpreter adds neither.
constexpr Py_ssize_t slot_wrappers = 3;
constexpr Py_ssize_t type_dict_entries =
    slot_wrappers + (sizeof methods / sizeof *methods - 1) + (sizeof getset / sizeof *getset - 1);

// --- code objects ----------------------------------------------------------

PyObject* code_objects[detect::count];

// The parameter names of a method, as its code object lists them.
PyObject* variable_names(const detect::Method& method) noexcept {
    const binding::Signature& signature = method.signature;
    // The gathering parameter is not part of count. With count 1 and a variadic signature the size
    // is 2: params[0] goes to index 0 and the args name to index 1.
    Py_ssize_t size = signature.count + (signature.variadic ? 1 : 0);
    PyObject* tuple = PyTuple_New(size);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < signature.count; ++i) {
        PyObject* name = names::get(signature.params[i]);
        // PyTuple_SET_ITEM takes over a reference, while names::get is treated as lending one, so
        // each name needs its own increment.
        Py_INCREF(name);
        PyTuple_SET_ITEM(tuple, i, name);
    }
    if (signature.variadic) {
        PyObject* name = names::get(names::args);
        Py_INCREF(name);
        // Goes last because a code object lists the *args name after the positional parameters.
        PyTuple_SET_ITEM(tuple, signature.count, name);
    }
    return tuple;
}

PyObject* code_object(const detect::Method& method, PyObject* varnames, PyObject* empty_bytes,
                      PyObject* empty_tuple) noexcept {
    const binding::Signature& signature = method.signature;
    constexpr int optimized_newlocals = CO_OPTIMIZED | CO_NEWLOCALS;
    int flags = optimized_newlocals | (signature.variadic ? CO_VARARGS : 0);
    int nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
    return reinterpret_cast<PyObject*>(compat::new_code(
        static_cast<int>(signature.count), nlocals, flags, varnames, names::get(names::source_file),
        names::get(method.signature.name), method.def_line, empty_bytes, empty_tuple));
}

}  // namespace

int ready() noexcept {
    if (type.tp_flags & Py_TPFLAGS_READY) return 0;
    fill_type();
    if (!compat::reserve_type_dict(type, type_dict_entries)) return -1;
    return PyType_Ready(&type);
}

// Every code object is made anew, so that a retried import shares nothing
// with a failed one; the one-parameter methods share one tuple of variable
// names where the profile has them share it.
bool build_code_objects(int& failed_def_line) noexcept {
    PyObject* empty_bytes = PyBytes_FromStringAndSize(nullptr, 0);
    PyObject* empty_tuple = PyTuple_New(0);
    PyObject* shared_self = nullptr;
    bool built = empty_bytes && empty_tuple;
    // Stays 0 when one of the two empty objects could not be made, since no method is to blame
    // then.
    failed_def_line = 0;
    for (int i = 0; i < detect::count && built; ++i) {
        const detect::Method& method = detect::methods[i];
        bool shares = profile::one_parameter_methods_share_varnames && method.signature.count == 1 && !method.signature.variadic;
        // Null either because this method does not share or because it is the first that does;
        // both cases build a new tuple. Reusing the shared tuple adds a reference, so this
        // iteration owns one in each case.
        PyObject* varnames = shares ? shared_self : nullptr;
        if (!varnames) varnames = variable_names(method);
        else Py_INCREF(varnames);
        // A slot filled by an earlier attempt is replaced and its old object released. If the
        // tuple could not be made, the slot becomes null.
        Py_XSETREF(code_objects[i], varnames ? code_object(method, varnames, empty_bytes, empty_tuple) : nullptr);
        // The first sharing method donates its tuple, and later ones find it in shared_self.
        if (varnames && shares && !shared_self) {
            Py_INCREF(varnames);
            shared_self = varnames;
        }
        Py_XDECREF(varnames);
        // Catches a failed tuple and a failed code object alike. The loop then stops, with slots
        // already built left in place.
        if (!code_objects[i]) {
            built = false;
            failed_def_line = method.def_line;
        }
    }
    // Drops only the local reference; the code objects keep the tuple alive.
    Py_XDECREF(shared_self);
    Py_XDECREF(empty_tuple);
    Py_XDECREF(empty_bytes);
    return built;
}

// Returns a new reference, or null if allocation fails. The module name and globals must be
// non-null, and the object takes its own references to them.
PyObject* make(detect::Id method, PyObject* module_name, PyObject* globals) noexcept {
    MethodObject* f = PyObject_GC_New(MethodObject, &type);
    if (!f) return nullptr;
    PyMethodDef* def = &detect::method_table[method];
#if PROFILE_ARRAY_FORM_CALLS
    f->vectorcall = vectorcall_of(def);
#endif
    // The fields hold garbage after allocation, so all are set before tracking exposes them to the
    // collector.
    f->def = def;
    f->weakrefs = nullptr;
    f->dict = nullptr;
    f->name = nullptr;
    f->qualname = new_reference(names::get(detect::methods[method].qualname));
    f->module = new_reference(module_name);
    f->doc = nullptr;
    f->globals = new_reference(globals);
    // Relies on build_code_objects() having filled this slot, as incrementing a null pointer would
    // crash.
    f->code = new_reference(code_objects[method]);
    f->defaults = nullptr;
    f->kwdefaults = nullptr;
    f->annotations = nullptr;
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject*>(f);
}

}  // namespace method_type
