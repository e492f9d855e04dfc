/* mark(label): ask callgrind to write out the counts gathered since the
 * previous mark and start again from zero.  Outside valgrind it does
 * nothing.  The benchmark brackets each loop with marks, so one valgrind
 * run yields the cost of every loop. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <valgrind/callgrind.h>

static PyObject *
mark(PyObject *module, PyObject *label)
{
    const char *text;
    (void)module;
    text = PyUnicode_AsUTF8(label);
    if (text == NULL)
        return NULL;
    CALLGRIND_DUMP_STATS_AT(text);
    Py_RETURN_NONE;
}

static PyObject *
under_valgrind(PyObject *module, PyObject *unused)
{
    (void)module;
    (void)unused;
    return PyBool_FromLong(RUNNING_ON_VALGRIND != 0);
}

static PyMethodDef probe_functions[] = {
    {"mark", mark, METH_O, NULL},
    {"under_valgrind", under_valgrind, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, "_benchprobe", NULL, -1, probe_functions,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC
PyInit__benchprobe(void)
{
    return PyModule_Create(&probe_module);
}
