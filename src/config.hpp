// The build parameters of one deliverable. The build passes them as compile
// definitions; this header reads them, and profile.hpp turns the support
// profile into the differences it makes (its one macro reads the profile
// parameter too). Nothing else in the source reads a build definition, and
// nothing tests a module name.
#pragma once

#include "python.hpp"

#if !defined(DETECT_MODULE) || !defined(DETECT_NATIVE_MODULE) || !defined(DETECT_PYTHON_MAJOR) || \
    !defined(DETECT_PYTHON_MINOR) || !defined(DETECT_PROFILE_FASTCALL) || !defined(DETECT_OTHER_PYTHONS)
#error "the build must define DETECT_MODULE, DETECT_NATIVE_MODULE, DETECT_PYTHON_MAJOR, DETECT_PYTHON_MINOR, DETECT_PROFILE_FASTCALL and DETECT_OTHER_PYTHONS"
#endif
#ifndef DETECT_GET_NONE_GIVES_FUNCTION
#define DETECT_GET_NONE_GIVES_FUNCTION 0
#endif
#ifndef DETECT_CODE_ERRORS_AT_DEF_LINE
#define DETECT_CODE_ERRORS_AT_DEF_LINE 0
#endif

#define DETECT_STRINGIFY_(x) #x
#define DETECT_STRINGIFY(x) DETECT_STRINGIFY_(x)
#define DETECT_PASTE_(a, b) a##b
#define DETECT_PASTE(a, b) DETECT_PASTE_(a, b)

// String literals, so that names built from the module name are literals too.
#define MODULE_NAME DETECT_STRINGIFY(DETECT_MODULE)
#define NATIVE_MODULE_NAME DETECT_STRINGIFY(DETECT_NATIVE_MODULE)
#define MODULE_INIT_FUNCTION DETECT_PASTE(PyInit_, DETECT_MODULE)
// The file name of the module's source listing: code objects and traceback
// entries carry it.
#define SOURCE_FILE_NAME MODULE_NAME ".py"

namespace config {

enum class Profile { classic, fastcall };

inline constexpr Profile profile = DETECT_PROFILE_FASTCALL ? Profile::fastcall : Profile::classic;

inline constexpr int python_major = DETECT_PYTHON_MAJOR;
inline constexpr int python_minor = DETECT_PYTHON_MINOR;
// The Pythons of the module's other builds, for the message that refuses a
// wrong one: "" or "3.13" or "3.10 or 3.12".
inline constexpr const char other_pythons[] = DETECT_STRINGIFY(DETECT_OTHER_PYTHONS);

// Reading a method through __get__ with None as the instance gives the
// method itself instead of a method bound to None.
inline constexpr bool get_none_gives_function = DETECT_GET_NONE_GIVES_FUNCTION != 0;
// A failure to make a method's code object is reported at that method's def
// line instead of line 1.
inline constexpr bool code_errors_at_def_line = DETECT_CODE_ERRORS_AT_DEF_LINE != 0;

inline constexpr const char source_file[] = SOURCE_FILE_NAME;

}  // namespace config

static_assert(PY_MAJOR_VERSION == DETECT_PYTHON_MAJOR && PY_MINOR_VERSION == DETECT_PYTHON_MINOR,
              "a deliverable must be compiled against the headers of its target Python");
