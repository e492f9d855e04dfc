/* A native engine module whose functions do nothing: each checks its
 * argument count and returns None.  The calling conventions copy those of
 * the SWIG-built engine (METH_O where the engine takes one object,
 * METH_VARARGS elsewhere), so a call through any proxy costs the same
 * protocol work as with the real engine, minus the detector itself.
 *
 * Built once per interpreter with -DENGINE_NAME=<native module name>. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define STR_(x) #x
#define STR(x) STR_(x)
#define CAT_(a, b) a##b
#define CAT(a, b) CAT_(a, b)

static PyObject *
one_object(PyObject *module, PyObject *self)
{
    (void)module;
    (void)self;
    Py_RETURN_NONE;
}

static int
wrong_count(PyObject *args, Py_ssize_t least, Py_ssize_t most)
{
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n >= least && (most < 0 || n <= most))
        return 0;
    PyErr_Format(PyExc_TypeError, "no-op engine function got %zd arguments", n);
    return 1;
}

static PyObject *
two_objects(PyObject *module, PyObject *args)
{
    (void)module;
    if (wrong_count(args, 2, 2))
        return NULL;
    Py_RETURN_NONE;
}

static PyObject *
object_and_rest(PyObject *module, PyObject *args)
{
    (void)module;
    if (wrong_count(args, 1, -1))
        return NULL;
    Py_RETURN_NONE;
}

static PyMethodDef engine_functions[] = {
    {"new_KestrikDetect", two_objects, METH_VARARGS, NULL},
    {"delete_KestrikDetect", one_object, METH_O, NULL},
    {"KestrikDetect_swigregister", one_object, METH_O, NULL},
    {"KestrikDetect_swiginit", two_objects, METH_VARARGS, NULL},
    {"KestrikDetect_Reset", one_object, METH_O, NULL},
    {"KestrikDetect_RunDetection", object_and_rest, METH_VARARGS, NULL},
    {"KestrikDetect_SetSensitivity", two_objects, METH_VARARGS, NULL},
    {"KestrikDetect_SetHighSensitivity", two_objects, METH_VARARGS, NULL},
    {"KestrikDetect_GetSensitivity", one_object, METH_O, NULL},
    {"KestrikDetect_SetAudioGain", two_objects, METH_VARARGS, NULL},
    {"KestrikDetect_UpdateModel", one_object, METH_O, NULL},
    {"KestrikDetect_NumHotwords", one_object, METH_O, NULL},
    {"KestrikDetect_ApplyFrontend", two_objects, METH_VARARGS, NULL},
    {"KestrikDetect_SampleRate", one_object, METH_O, NULL},
    {"KestrikDetect_NumChannels", one_object, METH_O, NULL},
    {"KestrikDetect_BitsPerSample", one_object, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef engine_module = {
    PyModuleDef_HEAD_INIT, STR(ENGINE_NAME), NULL, -1, engine_functions,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC
CAT(PyInit_, ENGINE_NAME)(void)
{
    return PyModule_Create(&engine_module);
}
