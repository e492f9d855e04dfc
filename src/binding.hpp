// Argument binding: matching a call's positional and keyword arguments to a
// method's parameters, with the TypeErrors of every misfit.
#pragma once

#include "python.hpp"

#include <type_traits>

#include "names.hpp"
#include "profile.hpp"
#include "python_compat.hpp"

namespace binding {

// What binding knows of a method's parameters.
struct Signature {
    names::Id name;       // the name in messages, fixed whatever __name__ becomes
    unsigned char count;  // named parameters, self included
    bool variadic;     // further positional arguments are gathered into `args`
    names::Id params[3];
};

// Keyword arguments as the array form passes them: names in a tuple, values
// behind the positional arguments.
struct ArrayKeywords {
    PyObject* names;
    PyObject* const* values;
    Py_ssize_t count;

    ArrayKeywords() noexcept : names(nullptr), values(nullptr), count(0) {}
    ArrayKeywords(PyObject* kwnames, PyObject* const* kwvalues) noexcept
        : names(kwnames), values(kwvalues), count(kwnames ? PyTuple_GET_SIZE(kwnames) : 0) {}

    bool next(Py_ssize_t& pos, PyObject*& key, PyObject*& value) const noexcept {
        if (pos >= count) return false;
        key = PyTuple_GET_ITEM(names, pos);
        value = values[pos];
        ++pos;
        return true;
    }
};

// Keyword arguments as the classic form passes them: the caller's dict,
// visited in its own order.
struct DictKeywords {
    PyObject* dict;
    Py_ssize_t count;

    DictKeywords() noexcept : dict(nullptr), count(0) {}
    explicit DictKeywords(PyObject* kwargs) noexcept
        : dict(kwargs), count(kwargs ? compat::dict_size(kwargs) : 0) {}

    bool next(Py_ssize_t& pos, PyObject*& key, PyObject*& value) const noexcept {
        return PyDict_Next(dict, &pos, &key, &value) != 0;
    }
};

// Binding receives keywords in one form only: where the method objects take
// the array form, a classic call's dict is converted before binding.
using Keywords = std::conditional_t<profile::array_form_calls, ArrayKeywords, DictKeywords>;

// Binds a fixed parameter list into `bound` (signature.count values).
// False with a TypeError (or a comparison's exception) set.
[[gnu::cold]] bool bind_fixed(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                              const Keywords& keywords, PyObject** bound) noexcept;

// Binds `self` of a variadic method whose further positional arguments were
// already gathered.
[[gnu::cold]] bool bind_variadic(const Signature& signature, PyObject* const* args,
                                 Py_ssize_t nargs, const Keywords& keywords,
                                 PyObject** self) noexcept;

[[gnu::cold]] void one_argument_error(const char* name, PyObject* args, PyObject* kwargs) noexcept;

// Binds the one parameter, self, of a method whose method object checks its
// call itself, as the classic profile's do: an argument tuple of one element
// and no keyword, else a TypeError.
inline bool bind_one_argument(const PyMethodDef* def, PyObject* args, PyObject* kwargs) noexcept {
    if (__builtin_expect((!kwargs || compat::dict_size(kwargs) == 0) && PyTuple_GET_SIZE(args) == 1, 1)) return true;
    one_argument_error(def->ml_name, args, kwargs);
    return false;
}

}  // namespace binding
