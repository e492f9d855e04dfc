/*
 * Builds a garbage-collected Python function type around C method-table entries. ready() fills and
 * readies the static type and has to succeed before make() is called; make() then returns tracked
 * instances that own their Python fields but only borrow the PyMethodDef. Attribute access runs
 * through the getset table, where null fields read as None or are created on first read. Reading a
 * method through an instance binds it in descr_get, and a call reaches def->ml_meth either
 * straight through a per-object vectorcall pointer or through classic_call, as
 * PROFILE_ARRAY_FORM_CALLS selects at compile time.
 */
#include "function.hpp"

#include <cstddef>

#include "config.hpp"
#include "profile.hpp"
#include "python_compat.hpp"

namespace function {

namespace {

// The word that names the type in its repr and in its warnings.
#define FUNCTION_WORD "proxy_function"

// For a static type Python takes __module__ from the part of tp_name before the last dot, and
// reports "builtins" when there is no dot, so this choice is visible from Python.
constexpr const char* type_name = profile::function_type_name_has_module ? MODULE_NAME "." FUNCTION_WORD : FUNCTION_WORD;

// PyObject_HEAD has to stay first, since the object is cast to and from PyObject*. After make()
// only qualname and code are sure to be non-null; the other object fields may be null and their
// getters cope with that.
struct Function {
    PyObject_HEAD
#if PROFILE_ARRAY_FORM_CALLS
    vectorcallfunc vectorcall;
#endif
    // Borrowed: dealloc never frees it, so the table entry must outlive the objects made from it.
    PyMethodDef* def;
    PyObject* weakrefs;
    PyObject* dict;
    // Null until __name__ is first read or set.
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* code;
    // Kept only to be read back; null stands for None.
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
};

// Static storage starts zeroed, so slots that fill_type leaves alone are null and the READY flag
// is clear until ready() has run.
PyTypeObject type;

Function* as_function(PyObject* self) noexcept { return reinterpret_cast<Function*>(self); }

// The value must not be null, because Py_INCREF dereferences it.
PyObject* new_reference(PyObject* value) noexcept {
    Py_INCREF(value);
    return value;
}

PyObject* or_none(PyObject* value) noexcept { return new_reference(value ? value : Py_None); }

// Replaces a field with a new reference to `value` (which may be null).
void store(PyObject*& field, PyObject* value) noexcept {
    // The new reference is taken before the old one is dropped, so storing the object already held
    // cannot free it. Py_XSETREF also updates the field before the release, so a destructor that
    // runs Python code sees the new value.
    Py_XINCREF(value);
    Py_XSETREF(field, value);
}

// Returns -1, the failure result of a setter, so that setters can return this call directly.
int type_error(const char* message) noexcept {
    compat::raise_format(PyExc_TypeError, "%s", message);
    return -1;
}

// Stored defaults never take part in binding; the warning says so.
int warn_defaults_unused(const char* message) noexcept {
    // A warning filter can turn the warning into an exception; PyErr_WarnEx then returns -1 and
    // the calling setter gives up.
    if constexpr (profile::defaults_setters_warn) return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
    return 0;
}

// --- attributes ------------------------------------------------------------

PyObject* get_name(PyObject* self, void*) noexcept {
    // The field keeps one reference to the interned string and the caller gets another. If the
    // collector has cleared the field, the name is made again from the table entry.
    Function* f = as_function(self);
    if (!f->name) f->name = PyUnicode_InternFromString(f->def->ml_name);
    return f->name ? new_reference(f->name) : nullptr;
}

// A null value means `del`, which is refused together with non-string values.
int set_name(PyObject* self, PyObject* value, void*) noexcept {
    if (!value || !PyUnicode_Check(value)) return type_error("__name__ must be set to a string object");
    store(as_function(self)->name, value);
    return 0;
}

PyObject* get_qualname(PyObject* self, void*) noexcept { return new_reference(as_function(self)->qualname); }

int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    if (!value || !PyUnicode_Check(value)) return type_error("__qualname__ must be set to a string object");
    store(as_function(self)->qualname, value);
    return 0;
}

PyObject* get_module(PyObject* self, void*) noexcept { return or_none(as_function(self)->module); }

// Takes an object of any type. Deletion stores null, which get_module reports as None.
int set_module(PyObject* self, PyObject* value, void*) noexcept {
    store(as_function(self)->module, value);
    return 0;
}

PyObject* get_doc(PyObject* self, void*) noexcept { return or_none(as_function(self)->doc); }

int set_doc(PyObject* self, PyObject* value, void*) noexcept {
    store(as_function(self)->doc, value);
    return 0;
}

PyObject* get_dict(PyObject* self, void*) noexcept {
    // The dictionary is made on first read and kept, so that what a caller adds to it is still
    // there on the next read.
    Function* f = as_function(self);
    if (!f->dict) f->dict = PyDict_New();
    return f->dict ? new_reference(f->dict) : nullptr;
}

int set_dict(PyObject* self, PyObject* value, void*) noexcept {
    if (!value) return type_error("function's dictionary may not be deleted");
    if (!PyDict_Check(value)) return type_error("setting function's dictionary to a non-dict");
    store(as_function(self)->dict, value);
    return 0;
}

PyObject* get_globals(PyObject* self, void*) noexcept { return or_none(as_function(self)->globals); }

PyObject* get_closure(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyObject* get_code(PyObject* self, void*) noexcept { return new_reference(as_function(self)->code); }

PyObject* get_defaults(PyObject* self, void*) noexcept { return or_none(as_function(self)->defaults); }

int set_defaults(PyObject* self, PyObject* value, void*) noexcept {
    // Deletion and None both pass the check and end up as null; other values must be tuples.
    if (value && value != Py_None && !PyTuple_Check(value))
        return type_error("__defaults__ must be set to a tuple object");
    // Warns before storing, so a warning raised as an exception leaves the old defaults in place.
    if (warn_defaults_unused("changes to " FUNCTION_WORD
                             ".__defaults__ will not currently affect the values used in function calls") < 0)
        return -1;
    store(as_function(self)->defaults, value == Py_None ? nullptr : value);
    return 0;
}

PyObject* get_kwdefaults(PyObject* self, void*) noexcept { return or_none(as_function(self)->kwdefaults); }

int set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
    if (value && value != Py_None && !PyDict_Check(value))
        return type_error("__kwdefaults__ must be set to a dict object");
    if (warn_defaults_unused("changes to " FUNCTION_WORD
                             ".__kwdefaults__ will not currently affect the values used in function calls") < 0)
        return -1;
    store(as_function(self)->kwdefaults, value == Py_None ? nullptr : value);
    return 0;
}

PyObject* get_annotations(PyObject* self, void*) noexcept {
    Function* f = as_function(self);
    if (!f->annotations) f->annotations = PyDict_New();
    return f->annotations ? new_reference(f->annotations) : nullptr;
}

// None and deletion both reset the field to null, after which the next read gives a fresh empty
// dict rather than None.
int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) return type_error("__annotations__ must be set to a dict object");
    store(as_function(self)->annotations, value);
    return 0;
}

// `_is_coroutine` or `__self__`, whichever the profile shows.
PyObject* get_profile_attribute(PyObject*, void*) noexcept {
    if constexpr (profile::method_has_is_coroutine) Py_RETURN_FALSE;
    Py_RETURN_NONE;
}

// Python 3.6 declares the row's name as a mutable string.
constexpr PyGetSetDef row(const char* name, getter get, setter set = nullptr) noexcept {
    // The decltype cast gives char* or const char*, whichever the Python headers declare. The last
    // two members, doc and closure, stay null.
    return {const_cast<decltype(PyGetSetDef::name)>(name), get, set, nullptr, nullptr};
}

// The func_ rows share their getter and setter with the dunder rows, so a write through one name
// shows under the other. Rows without a setter are read-only, and the row with a null name ends
// the table.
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
    // No instance means a read through the class, which gives the function itself. Otherwise a
    // bound method is made, which puts the instance in front of the call's arguments.
    if (!instance || (config::get_none_gives_function && instance == Py_None))
        return new_reference(self);
    return PyMethod_New(self, instance);
}

// Python-level __get__. The interpreter's own wrapper of the slot would turn
// a None instance into no instance, which the slot could not tell from a
// read through the class.
PyObject* dunder_get(PyObject* self, PyObject* args) noexcept {
    PyObject *instance, *owner = nullptr;
    if (!PyArg_UnpackTuple(args, "__get__", 1, 2, &instance, &owner)) return nullptr;
    return descr_get(self, instance, owner);
}

// Pickled by reference: the qualified name, looked up in __module__.
PyObject* reduce(PyObject* self, PyObject*) noexcept { return new_reference(as_function(self)->qualname); }

// PyType_Ready adds its own __get__ wrapper for the filled tp_descr_get slot; METH_COEXIST makes
// dunder_get replace it instead of being skipped.
PyMethodDef methods[] = {
    {"__get__", dunder_get, METH_VARARGS | METH_COEXIST, nullptr},
    {"__reduce__", reduce, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<" FUNCTION_WORD " %U at %p>", as_function(self)->qualname, self);
}

// --- calls -----------------------------------------------------------------

#if PROFILE_ARRAY_FORM_CALLS

// The entry points of the fast-call profile take the vectorcall form
// themselves: the slot holds the entry point of the method.
vectorcallfunc vectorcall_of(PyMethodDef* def) noexcept {
    // ml_meth must really hold a function of vectorcall signature, as the cast checks nothing.
    // Going through void (*)() avoids the compiler's warning on casts between unlike function
    // types.
    return reinterpret_cast<vectorcallfunc>(reinterpret_cast<void (*)()>(def->ml_meth));
}

#else

using ArgsEntry = PyObject* (*)(PyObject*, PyObject*, PyObject*);

// The message consumes the name and then, if it has a second conversion, the count. The keyword
// message has none, so its 0 is ignored.
[[gnu::cold]] PyObject* one_argument_error(const char* message, const char* name, Py_ssize_t given) noexcept {
    compat::raise_format(PyExc_TypeError, message, name, given);
    return nullptr;
}

// The method object checks a one-parameter method's call itself; the
// others bind in their entry points.
PyObject* classic_call(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    PyMethodDef* def = as_function(self)->def;
    if (def->ml_flags & METH_O) {
        if (kwargs && compat::dict_size(kwargs) != 0)
            return one_argument_error("%.200s() takes no keyword arguments", def->ml_name, 0);
        // A bound call already carries the instance in args: obj.Reset() arrives with size 1 and
        // passes, while obj.Reset(5) arrives with size 2 and reports "(2 given)".
        if (PyTuple_GET_SIZE(args) != 1)
            return one_argument_error("%.200s() takes exactly one argument (%zd given)", def->ml_name,
                                      PyTuple_GET_SIZE(args));
        return def->ml_meth(self, PyTuple_GET_ITEM(args, 0));
    }
    // The pointer has to be cast back to the three-argument form before the call, since ml_meth is
    // declared with two.
    auto entry = reinterpret_cast<ArgsEntry>(reinterpret_cast<void (*)()>(def->ml_meth));
    return entry(self, args, kwargs);
}

#endif

// --- lifetime --------------------------------------------------------------

int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    // Each owned reference is reported, or the collector could not recognise cycles through that
    // field. The borrowed def and the weak reference list are not owned, so they are left out.
    Function* f = as_function(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->globals);
    Py_VISIT(f->code);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    return 0;
}

// The qualified name and the code object stay until deallocation, since
// the getters, the repr and __reduce__ rely on them.
int clear(PyObject* self) noexcept {
    Function* f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->name);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    return 0;
}

void dealloc(PyObject* self) noexcept {
    // Untracking comes first, so that a collection set off by the releases below cannot traverse a
    // half-dismantled object.
    PyObject_GC_UnTrack(self);
    // Weak reference callbacks run while the fields are still intact.
    if (as_function(self)->weakrefs) PyObject_ClearWeakRefs(self);
    clear(self);
    Py_CLEAR(as_function(self)->qualname);
    Py_CLEAR(as_function(self)->code);
    Py_TYPE(self)->tp_free(self);
}

void fill_type() noexcept {
    // A static type starts with a count of zero; this gives it one reference of its own.
    compat::set_refcount(reinterpret_cast<PyObject*>(&type), 1);
    type.tp_name = type_name;
    type.tp_basicsize = sizeof(Function);
    type.tp_dealloc = dealloc;
    type.tp_repr = repr;
    type.tp_traverse = traverse;
    type.tp_clear = clear;
    type.tp_weaklistoffset = offsetof(Function, weakrefs);
    type.tp_dictoffset = offsetof(Function, dict);
    type.tp_methods = methods;
    type.tp_getset = getset;
    type.tp_descr_get = descr_get;
    // The GC flag goes with PyObject_GC_New in make() and the traverse and clear slots; they must
    // change together.
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    if (profile::function_type_subclassable) type.tp_flags |= Py_TPFLAGS_BASETYPE;
#if PROFILE_ARRAY_FORM_CALLS
    // The method descriptor flag lets the interpreter call obj.method(...) with the instance as
    // first argument, without building a bound method.
    type.tp_flags |= Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL;
    type.tp_vectorcall_offset = offsetof(Function, vectorcall);
    // Serves callers that come with a tuple and dict, by converting them for the vectorcall
    // pointer.
    type.tp_call = PyVectorcall_Call;
#else
    type.tp_call = classic_call;
#endif
}

}  // namespace

// Once the type is ready, further calls return 0 without touching its slots.
int ready() noexcept {
    if (type.tp_flags & Py_TPFLAGS_READY) return 0;
    fill_type();
    return PyType_Ready(&type);
}

// Takes its own references to the four objects, none of which may be null. The table entry is
// stored as a bare pointer.
PyObject* make(PyMethodDef* def, PyObject* qualname, PyObject* module, PyObject* globals,
               PyObject* code) noexcept {
    Function* f = PyObject_GC_New(Function, &type);
    if (!f) return nullptr;
#if PROFILE_ARRAY_FORM_CALLS
    f->vectorcall = vectorcall_of(def);
#endif
    f->def = def;
    // PyObject_GC_New leaves the fields uninitialised, so each one is set here, including those
    // that start null.
    f->weakrefs = nullptr;
    f->dict = nullptr;
    f->name = nullptr;
    f->qualname = new_reference(qualname);
    f->module = new_reference(module);
    f->doc = nullptr;
    f->globals = new_reference(globals);
    f->code = new_reference(code);
    f->defaults = nullptr;
    f->kwdefaults = nullptr;
    f->annotations = nullptr;
    // Tracking comes last: from here on a collection may traverse the object and read its fields.
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject*>(f);
}

}  // namespace function
