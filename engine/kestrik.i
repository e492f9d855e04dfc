// SWIG interface of the demo detector. The module name comes from the build
// (swig -module <name>), so one interface serves every deliverable's engine.

%{
#include "kestrik_detect.h"
#include "settings.h"
%}

%include <std_string.i>

// Audio arrives as one bytes object of 16-bit little-endian samples.
%typemap(in) (const char* data, std::size_t length) {
    if (!PyBytes_Check($input)) {
        PyErr_Format(PyExc_TypeError, "RunDetection expects bytes of 16-bit PCM audio, not %.200s",
                     Py_TYPE($input)->tp_name);
        SWIG_fail;
    }
    $1 = PyBytes_AS_STRING($input);
    $2 = static_cast<std::size_t>(PyBytes_GET_SIZE($input));
}

// Every C++ failure becomes a Python exception; nothing escapes into the interpreter.
%exception {
    try {
        $action
    } catch (const kestrik::FileError& e) {
        PyObject* args = Py_BuildValue("(iss)", e.error_number(), e.problem().c_str(), e.path().c_str());
        if (args) {
            PyErr_SetObject(PyExc_OSError, args);
            Py_DECREF(args);
        }
        SWIG_fail;
    } catch (const kestrik::FormatError& e) {
        SWIG_exception_fail(SWIG_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        SWIG_exception_fail(SWIG_ValueError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        SWIG_fail;
    } catch (const std::exception& e) {
        SWIG_exception_fail(SWIG_RuntimeError, e.what());
    } catch (...) {
        SWIG_exception_fail(SWIG_RuntimeError, "unknown error in the detector");
    }
}

%include "kestrik_detect.h"
