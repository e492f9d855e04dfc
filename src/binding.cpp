#include "binding.hpp"

#include "errors.hpp"

namespace binding {

namespace {

enum Match : int { error = -2, none = -1 };

// 1 when the keyword name equals the parameter name as a string, 0 when
// not, -1 when the comparison failed.
int equal_names(PyObject* keyword, PyObject* param) noexcept {
    if (!PyUnicode_Check(keyword)) return 0;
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

void count_error(const Signature& signature, Py_ssize_t given) noexcept {
    errors::raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 signature.name, signature.variadic ? "at least" : "exactly", signature.count,
                 signature.count == 1 ? "" : "s", given);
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
            errors::raise_format(PyExc_TypeError, "%.200s() keywords must be strings", signature.name);
            return false;
        }
        j = find_param(signature, key, 0, filled);
        if (j == error) return false;
        if (j != none)
            errors::raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         signature.name, key);
        else
            errors::raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         signature.name, key);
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
    if (kwargs && compat::dict_size(kwargs) != 0)
        errors::raise_format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
    else
        errors::raise_format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", name,
                             PyTuple_GET_SIZE(args));
}

}  // namespace binding
