#include <cstdarg>

#include "errors.hpp"
#include "cold_refcounts.hpp"

namespace errors {

void raise_format(PyObject* type, const char* format, ...) noexcept {
    // Cleared first: formatting an object (%R, %S) may run Python code,
    // which must not run with an exception pending.
    PyErr_Clear();
    va_list args;
    va_start(args, format);
    PyObject* message = PyUnicode_FromFormatV(format, args);
    va_end(args);
    if (!message) return;
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

namespace {

constexpr size_t name_limit = 200;

// A new str of `size` ASCII characters, or null with the exception set.
PyObject* ascii_text(const char* text, Py_ssize_t size) noexcept {
    PyObject* made = PyUnicode_New(size, 127);
    if (made) std::memmove(PyUnicode_DATA(made), text, static_cast<size_t>(size));
    return made;
}

// `head`, released, then `quoted` and a closing quote: a new str, or null
// with the exception set. Concatenation widens the ASCII text to whatever
// `quoted` needs.
PyObject* enclosing(PyObject* head, PyObject* quoted) noexcept {
    PyObject* close = ascii_text("'", 1);
    PyObject* opened = close ? PyUnicode_Concat(head, quoted) : nullptr;
    Py_DECREF(head);
    PyObject* made = opened ? PyUnicode_Concat(opened, close) : nullptr;
    Py_XDECREF(opened);
    Py_XDECREF(close);
    return made;
}

}  // namespace

Message& Message::name(PyObject* ascii) noexcept {
    size_t size = static_cast<size_t>(PyUnicode_GET_LENGTH(ascii));
    return text(static_cast<const char*>(PyUnicode_DATA(ascii)), size < name_limit ? size : name_limit);
}

Message& Message::name(const char* text) noexcept {
    size_t size = std::strlen(text);
    return this->text(text, size < name_limit ? size : name_limit);
}

Message& Message::count(size_t value) noexcept {
    size_t digits = 1;
    for (size_t rest = value / 10; rest; rest /= 10) ++digits;
    if (digits > sizeof text_ - size_) return *this;
    size_ += digits;
    for (size_t i = size_; i-- > size_ - digits; value /= 10) text_[i] = static_cast<char>('0' + value % 10);
    return *this;
}

void Message::raise(PyObject* type, PyObject* quoted) noexcept {
    PyObject* message = ascii_text(text_, static_cast<Py_ssize_t>(size_));
    if (message && quoted) message = enclosing(message, quoted);
    if (!message) return;
    PyErr_SetObject(type, message);
    Py_DECREF(message);
}

}  // namespace errors
