/* The floor: the least that a proxy type of its own costs per call.
 *
 * `method(function, least, most)` makes a method object that forwards its
 * call, self first, to a built-in engine function: the function's C
 * function and its self are taken once, here, and kept, so a call pays only
 * the call slot, an argument-count test and the C call itself. It leaves
 * out what a correct proxy needs beyond that (the lookups at every call, a
 * recursion guard, the check of the result), so no proxy type can cost
 * less. `construct(new, init, count)` makes the __init__ of the same kind:
 * `init(self, new(*args))`.
 *
 * Built per deliverable with that deliverable's Python headers. With
 * -DFLOOR_ARRAY_FORM=1 (fast-call deliverables) the objects take the array
 * form of call through their vectorcall slot and are method descriptors, so
 * the interpreter calls them unbound with self in front; otherwise they take
 * the classic form, tp_call with an argument tuple, through the bound method
 * that their __get__ makes. Those are the two ways our own method objects
 * are called. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>

#if FLOOR_ARRAY_FORM && PY_VERSION_HEX < 0x03090000
#error "the array form needs the vectorcall protocol of Python 3.9 or later"
#endif

/* An engine function's C function and its self. */
typedef struct {
    PyObject *function; /* kept alive, and with it `self` */
    PyCFunction c_function;
    PyObject *self;
} Kept;

/* What a call does: call a METH_O function with self, a METH_VARARGS one
 * with a tuple of self and the arguments, or construct. */
enum Kind { ONE_OBJECT, TUPLE, CONSTRUCT };

typedef struct {
    PyObject_HEAD
#if FLOOR_ARRAY_FORM
    vectorcallfunc vectorcall; /* one function per kind: no dispatch at the call */
#endif
    enum Kind kind;
    Kept first;  /* the method's engine function, or `new` of __init__ */
    Kept second; /* `init` of __init__ */
    Py_ssize_t least, most; /* positional arguments, self included; most < 0: no limit */
} Floor;

static PyTypeObject floor_type;

static int
keep(Kept *kept, PyObject *function, int flags)
{
    if (Py_TYPE(function) != &PyCFunction_Type || PyCFunction_GET_FLAGS(function) != flags) {
        PyErr_Format(PyExc_TypeError, "floor: %R is not a built-in function of flags %d", function, flags);
        return -1;
    }
    Py_INCREF(function);
    kept->function = function;
    kept->c_function = PyCFunction_GET_FUNCTION(function);
    kept->self = PyCFunction_GET_SELF(function);
    return 0;
}

static PyObject *
wrong_count(Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "floor method got %zd arguments or keywords", given);
    return NULL;
}

static int
count_fits(const Floor *floor, Py_ssize_t n)
{
    return n >= floor->least && (floor->most < 0 || n <= floor->most);
}

static PyObject *
call_with_tuple(const Kept *kept, PyObject *const *args, Py_ssize_t n)
{
    Py_ssize_t i;
    PyObject *result, *tuple = PyTuple_New(n);
    if (tuple == NULL)
        return NULL;
    for (i = 0; i < n; i++) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(tuple, i, args[i]);
    }
    result = kept->c_function(kept->self, tuple);
    Py_DECREF(tuple);
    return result;
}

/* __init__: self, then the arguments of `new`. */
static PyObject *
construct_with(const Floor *floor, PyObject *const *args, Py_ssize_t n)
{
    PyObject *pair[2], *result;
    PyObject *handle = call_with_tuple(&floor->first, args + 1, n - 1);
    if (handle == NULL)
        return NULL;
    pair[0] = args[0];
    pair[1] = handle;
    result = call_with_tuple(&floor->second, pair, 2);
    Py_DECREF(handle);
    if (result == NULL)
        return NULL;
    Py_DECREF(result);
    Py_RETURN_NONE;
}

#if FLOOR_ARRAY_FORM
static Py_ssize_t
given(size_t nargsf, PyObject *kwnames)
{
    return PyVectorcall_NARGS(nargsf) + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
}

static PyObject *
one_object_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    const Floor *floor = (const Floor *)callable;
    if (kwnames != NULL || PyVectorcall_NARGS(nargsf) != 1)
        return wrong_count(given(nargsf, kwnames));
    return floor->first.c_function(floor->first.self, args[0]);
}

static PyObject *
tuple_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    const Floor *floor = (const Floor *)callable;
    if (kwnames != NULL || !count_fits(floor, PyVectorcall_NARGS(nargsf)))
        return wrong_count(given(nargsf, kwnames));
    return call_with_tuple(&floor->first, args, PyVectorcall_NARGS(nargsf));
}

static PyObject *
construct_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    const Floor *floor = (const Floor *)callable;
    if (kwnames != NULL || !count_fits(floor, PyVectorcall_NARGS(nargsf)))
        return wrong_count(given(nargsf, kwnames));
    return construct_with(floor, args, PyVectorcall_NARGS(nargsf));
}

static const vectorcallfunc vectorcalls[] = {one_object_vectorcall, tuple_vectorcall, construct_vectorcall};
#else
static PyObject *
floor_call(PyObject *callable, PyObject *args, PyObject *kwargs)
{
    const Floor *floor = (const Floor *)callable;
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject *const *items = &PyTuple_GET_ITEM(args, 0);
    if ((kwargs != NULL && PyDict_Size(kwargs) != 0) || !count_fits(floor, n))
        return wrong_count(n);
    switch (floor->kind) {
    case ONE_OBJECT:
        return floor->first.c_function(floor->first.self, items[0]);
    case TUPLE:
        /* The interpreter's tuple is the engine's argument tuple as it is. */
        return floor->first.c_function(floor->first.self, args);
    default:
        return construct_with(floor, items, n);
    }
}
#endif

static PyObject *
floor_get(PyObject *self, PyObject *instance, PyObject *owner)
{
    (void)owner;
    if (instance == NULL) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

static void
floor_dealloc(PyObject *self)
{
    Floor *floor = (Floor *)self;
    Py_XDECREF(floor->first.function);
    Py_XDECREF(floor->second.function);
    PyObject_Free(self);
}

static PyObject *
new_floor(enum Kind kind, PyObject *first, PyObject *second, Py_ssize_t least, Py_ssize_t most)
{
    Floor *floor = PyObject_New(Floor, &floor_type);
    if (floor == NULL)
        return NULL;
#if FLOOR_ARRAY_FORM
    floor->vectorcall = vectorcalls[kind];
#endif
    floor->kind = kind;
    floor->first.function = floor->second.function = NULL;
    floor->least = least;
    floor->most = most;
    if (keep(&floor->first, first, kind == ONE_OBJECT ? METH_O : METH_VARARGS) < 0 ||
        (second != NULL && keep(&floor->second, second, METH_VARARGS) < 0)) {
        Py_DECREF(floor);
        return NULL;
    }
    return (PyObject *)floor;
}

static PyObject *
method(PyObject *module, PyObject *args)
{
    PyObject *function;
    Py_ssize_t least, most;
    (void)module;
    if (!PyArg_ParseTuple(args, "Onn:method", &function, &least, &most))
        return NULL;
    if (Py_TYPE(function) == &PyCFunction_Type && PyCFunction_GET_FLAGS(function) == METH_O) {
        if (least != 1 || most != 1)
            return wrong_count(least);
        return new_floor(ONE_OBJECT, function, NULL, 1, 1);
    }
    return new_floor(TUPLE, function, NULL, least, most);
}

static PyObject *
construct(PyObject *module, PyObject *args)
{
    PyObject *new_function, *init_function;
    Py_ssize_t count;
    (void)module;
    if (!PyArg_ParseTuple(args, "OOn:construct", &new_function, &init_function, &count))
        return NULL;
    return new_floor(CONSTRUCT, new_function, init_function, count, count);
}

static PyTypeObject floor_type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "_benchfloor.floor_method",
    .tp_basicsize = sizeof(Floor),
};

static PyMethodDef floor_functions[] = {
    {"method", method, METH_VARARGS,
     "method(function, least, most): a method forwarding self and its arguments to the built-in function"},
    {"construct", construct, METH_VARARGS,
     "construct(new, init, count): an __init__ calling init(self, new(*args)), count arguments with self"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "_benchfloor", NULL, -1, floor_functions,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC
PyInit__benchfloor(void)
{
    floor_type.tp_dealloc = floor_dealloc;
    floor_type.tp_descr_get = floor_get;
#if FLOOR_ARRAY_FORM
    floor_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    floor_type.tp_vectorcall_offset = offsetof(Floor, vectorcall);
    floor_type.tp_call = PyVectorcall_Call;
#else
    floor_type.tp_flags = Py_TPFLAGS_DEFAULT;
    floor_type.tp_call = floor_call;
#endif
    if (PyType_Ready(&floor_type) < 0)
        return NULL;
    return PyModule_Create(&floor_module);
}
