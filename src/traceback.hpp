// Traceback entries: the frames of a source listing that exists only as
// line numbers, added to the pending exception at each failure site.
#pragma once

#include "config.hpp"

namespace traceback {

// The function name of initialisation failures.
inline constexpr const char init_function[] = "init " MODULE_NAME;

// The lines of the initialisation function that its failures show.
inline constexpr int init_line_module = 1;
inline constexpr int init_line_import = 5;
inline constexpr int init_line_class = 7;
inline constexpr int init_line_destroy = 47;
inline constexpr int init_line_register = 49;

// Adds an entry for `function` at `line` in front of the pending exception's
// traceback. Should the entry itself fail to be made, that failure's
// exception replaces the pending one.
[[gnu::cold]] void add(const char* function, int line) noexcept;

}  // namespace traceback
