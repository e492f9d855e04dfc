// Raising the module's own errors.
#pragma once

#include "python.hpp"

#include <cstddef>
#include <cstring>

namespace errors {

// Raises `type` with a message formatted as PyUnicode_FromFormat does, in
// place of any pending exception. The interpreter's own PyErr_Format raises
// `type` with no message when the text cannot be made (before 3.11); here
// the MemoryError of that failure stands instead.
[[gnu::cold, gnu::noinline]] void raise_format(PyObject* type, const char* format, ...) noexcept;

// A message put together from its pieces, ASCII text and counts, then
// raised with at most one str at its end: no printf-style formatting and no
// decoding of the text, which is most of what a formatted message costs: a
// binding TypeError takes about 3,700 instructions on pellory-py3.11, and
// about 7,200 with its message made by PyErr_Format (bench/callgrind_one.sh
// pellory-py3.11 'TypeError Reset(1)').
class Message {
public:
    // A piece of the module's own text. A piece that would not fit is left
    // out: the buffer takes the longest message the module makes (a
    // 200-character name, 47 characters of text and a 20-digit count), and
    // the test only keeps a mistake from writing past it.
    // The text is left unset: zeroing it would cost a memset per error.
    Message() noexcept {}

    Message& text(const char* piece, size_t size) noexcept {
        if (__builtin_expect(size <= sizeof text_ - size_, 1)) {
            // memmove rather than memcpy: every library imports it
            // already, and memcpy would be another import in corvane's and
            // brindel's, 81 bytes (bench/run.py --measures size).
            std::memmove(text_ + size_, piece, size);
            size_ += size;
        }
        return *this;
    }
    template <size_t N>
    Message& text(const char (&piece)[N]) noexcept {
        return text(piece, N - 1);
    }
    // A name: an ASCII str, or text ending in a NUL; at most 200
    // characters, as the interpreter's "%.200s" takes.
    Message& name(PyObject* ascii) noexcept;
    Message& name(const char* text) noexcept;
    Message& count(size_t value) noexcept;

    // Raises `type` with the message; with `quoted`, a str, the message
    // ends with it and a closing quote. Called with no exception pending,
    // so that the new one carries no context: binding raises only after
    // every comparison it made has succeeded.
    [[gnu::cold, gnu::noinline]] void raise(PyObject* type, PyObject* quoted = nullptr) noexcept;

private:
    char text_[288];
    size_t size_ = 0;
};

}  // namespace errors
