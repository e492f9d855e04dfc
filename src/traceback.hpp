// Traceback entries: the frames of a source listing that exists only as
// line numbers, added to the pending exception at each failure site.
#pragma once

#include "config.hpp"
#include "method_table.hpp"

namespace traceback {

// The function name of initialisation failures.
inline constexpr const char init_function[] = "init " MODULE_NAME;

// The lines of the initialisation function that its failures show.
inline constexpr int init_line_module = 1;
inline constexpr int init_line_import = 5;
inline constexpr int init_line_class = 7;
inline constexpr int init_line_destroy = 47;
inline constexpr int init_line_register = 49;

// The last line of the class body that a method's entries use: the body
// line of the method with the last def line.
inline constexpr int last_method_line = [] {
    int last = 0;
#define DETECT_METHOD_DEF_LINE(id, name, def_line, params, variadic) last = def_line > last ? def_line : last;
    DETECT_METHOD_TABLE(DETECT_METHOD_DEF_LINE)
#undef DETECT_METHOD_DEF_LINE
    return last + 1;
}();
static_assert(last_method_line < init_line_destroy && init_line_destroy < init_line_register,
              "a method's lines must come before the lines of __swig_destroy__ and of the registration");

// Adds an entry for `function` at `line` in front of the pending exception's
// traceback. Should the entry itself fail to be made, that failure's
// exception replaces the pending one.
[[gnu::cold]] void add(const char* function, int line) noexcept;

}  // namespace traceback
