#include "binding.hpp"

#include "errors.hpp"

namespace binding {

namespace {

enum Match : int { error = -2, none = -1 };

// 1 when the keyword name equals the parameter name as a string, 0 when
// not, -1 when the comparison failed.
int equal_names(PyObject* keyword, PyObject* param) noexcept {
    if (!PyUnicode_Check(keyword)) return 0;
    // Strings of different lengths differ: only a keyword of the
    // parameter's length is compared, which on a missing parameter saves
    // 87 to 104 instructions per keyword tried (d.SetAudioGain(gain=1.0):
    // bench/callgrind_one.sh pellory-py3.11 'TypeError SetAudioGain(gain=)').
    // A str not ready yet (before 3.12) has no length to read; the
    // comparison readies it.
    if (PyUnicode_IS_READY(keyword) && PyUnicode_GET_LENGTH(keyword) != PyUnicode_GET_LENGTH(param)) return 0;
    int order = PyUnicode_Compare(keyword, param);
    if (order == -1 && PyErr_Occurred()) return -1;
    return order == 0;
}

// The value of the keyword argument named `param`: identity is tried on
// every keyword before equality on any. Null when there is none or on error.
PyObject* find_keyword(const Keywords& keywords, PyObject* param, bool& failed) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (keywords.next(pos, key, value))
        if (key == param) return value;
    pos = 0;
    while (keywords.next(pos, key, value)) {
        int equal = equal_names(key, param);
        if (equal < 0) {
            failed = true;
            return nullptr;
        }
        if (equal) return value;
    }
    return nullptr;
}

// The index among params [first, last) that `key` names, or none, or error.
// The identity pass only saves comparisons: parameter names are distinct
// strings, and equality finds the same one.
int find_param(const Signature& signature, PyObject* key, Py_ssize_t first, Py_ssize_t last) noexcept {
    for (Py_ssize_t j = first; j < last; ++j)
        if (key == names::get(signature.params[j])) return static_cast<int>(j);
    for (Py_ssize_t j = first; j < last; ++j) {
        int equal = equal_names(key, names::get(signature.params[j]));
        if (equal < 0) return error;
        if (equal) return static_cast<int>(j);
    }
    return none;
}

// The text of a count error between the name and the given number, "()
// takes exactly|at least <N> positional argument[s] (", for each signature
// the method table has (detect.cpp checks them): N written by hand, one
// piece instead of five.
errors::Message& count_error_middle(errors::Message& message, const Signature& signature) noexcept {
    if (signature.variadic) return message.text("() takes at least 1 positional argument (");
    switch (signature.count) {
        case 1:
            return message.text("() takes exactly 1 positional argument (");
        case 2:
            return message.text("() takes exactly 2 positional arguments (");
        default:
            return message.text("() takes exactly 3 positional arguments (");
    }
}

void count_error(const Signature& signature, Py_ssize_t given) noexcept {
    errors::Message message;
    count_error_middle(message.name(names::get(signature.name)), signature);
    message.count(static_cast<size_t>(given)).text(" given)").raise(PyExc_TypeError);
}

// "<name>() got multiple values for keyword argument '<key>'" when the key
// names a parameter a positional argument filled, else "<name>() got an
// unexpected keyword argument '<key>'".
void keyword_error(const Signature& signature, bool filled, PyObject* key) noexcept {
    errors::Message message;
    message.name(names::get(signature.name));
    if (filled)
        message.text("() got multiple values for keyword argument '");
    else
        message.text("() got an unexpected keyword argument '");
    message.raise(PyExc_TypeError, key);
}

// Visits every keyword in the caller's order; the first `filled` parameters
// count as given by position.
bool sweep(const Signature& signature, Py_ssize_t filled, const Keywords& keywords,
           PyObject** bound) noexcept {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (keywords.next(pos, key, value)) {
        int j = find_param(signature, key, filled, signature.count);
        if (j == error) return false;
        if (j != none) {
            bound[j] = value;
            continue;
        }
        if (!PyUnicode_Check(key)) {
            errors::Message().name(names::get(signature.name)).text("() keywords must be strings").raise(PyExc_TypeError);
            return false;
        }
        j = find_param(signature, key, 0, filled);
        if (j == error) return false;
        keyword_error(signature, j != none, key);
        return false;
    }
    return true;
}

}  // namespace

bool bind_fixed(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                const Keywords& keywords, PyObject** bound) noexcept {
    const Py_ssize_t count = signature.count;
    if (keywords.count == 0 ? nargs != count : nargs > count) {
        count_error(signature, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    if (keywords.count == 0) return true;
    Py_ssize_t used = 0;
    for (Py_ssize_t i = nargs; i < count; ++i) {
        bool failed = false;
        bound[i] = find_keyword(keywords, names::get(signature.params[i]), failed);
        if (failed) return false;
        if (!bound[i]) {
            count_error(signature, i);
            return false;
        }
        ++used;
    }
    // Every keyword used: each filled one parameter, and a sweep would only
    // bind the same values again.
    return used == keywords.count || sweep(signature, nargs, keywords, bound);
}

bool bind_variadic(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   const Keywords& keywords, PyObject** self) noexcept {
    if (nargs >= 1) {
        *self = args[0];
        return keywords.count == 0 || sweep(signature, 1, keywords, self);
    }
    if (keywords.count != 0) {
        bool failed = false;
        *self = find_keyword(keywords, names::get(signature.params[0]), failed);
        if (failed) return false;
        if (*self) return keywords.count == 1 || sweep(signature, 0, keywords, self);
    }
    count_error(signature, 0);
    return false;
}

void one_argument_error(const char* name, PyObject* args, PyObject* kwargs) noexcept {
    // Keywords are reported first, whatever the count.
    errors::Message message;
    message.name(name);
    if (kwargs && compat::dict_size(kwargs) != 0)
        message.text("() takes no keyword arguments");
    else
        message.text("() takes exactly one argument (").count(static_cast<size_t>(PyTuple_GET_SIZE(args))).text(" given)");
    message.raise(PyExc_TypeError);
}

}  // namespace binding
