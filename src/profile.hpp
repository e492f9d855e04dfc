// The support profile: every behaviour by which the classic profile and the
// fast-call profile differ, one constant each. The rest of the source reads
// these and never the build's profile parameter itself; the test suites name
// the same differences the same way.
#pragma once

#include "config.hpp"
#include "traceback.hpp"

namespace profile {

// The profile itself, read only by the constants below.
namespace detail {
inline constexpr bool fastcall = config::profile == config::Profile::fastcall;
inline constexpr bool classic = !fastcall;
}  // namespace detail

// --- method objects ----------------------------------------------------------

// The method objects take the interpreter's array form of call (vectorcall)
// and declare Py_TPFLAGS_METHOD_DESCRIPTOR; their entry points are vectorcall
// functions, and a call in the classic form is converted to the array form
// before binding. Otherwise they take the classic form only, an argument
// tuple and a keyword dict, passed to binding as they come. A macro as well,
// for the declarations that only interpreters with vectorcall have.
#define PROFILE_ARRAY_FORM_CALLS DETECT_PROFILE_FASTCALL
inline constexpr bool array_form_calls = PROFILE_ARRAY_FORM_CALLS;

// The one-parameter methods are checked by the method object itself ("takes
// no keyword arguments", "takes exactly one argument (N given)", with no
// traceback entry) and their entries declare METH_O.
inline constexpr bool classic_one_arg_binding = detail::classic;

// The attribute that only one profile shows: `__self__` reading None, or
// `_is_coroutine` reading False.
inline constexpr bool method_has_self = detail::classic;
inline constexpr bool method_has_is_coroutine = detail::fastcall;
static_assert(method_has_self != method_has_is_coroutine, "a method object shows exactly one of the two");

// Assigning or deleting __defaults__ or __kwdefaults__ warns first.
inline constexpr bool defaults_setters_warn = detail::fastcall;

// The method objects' type can be a base class.
inline constexpr bool function_type_subclassable = detail::fastcall;
// The type's name has a module part; without one the interpreter reports the
// type's __module__ as "builtins".
inline constexpr bool function_type_name_has_module = detail::fastcall;

// The seven methods that take only self share one tuple of variable names
// in their code objects; otherwise each has its own.
inline constexpr bool one_parameter_methods_share_varnames = detail::fastcall;

// --- initialisation ----------------------------------------------------------

// The version warning is issued before the module reference is set and the
// module globals are taken hold of (the classic step order); otherwise after.
inline constexpr bool version_warning_first = detail::classic;

// The version warning, from the target version, the module name and the
// running version.
inline constexpr const char* version_warning_format =
    detail::fastcall ? "compile time Python version %d.%d of module '%.100s' does not match runtime version %d.%d"
             : "compiletime version %d.%d of module '%.100s' does not match runtime version %d.%d";

// The line of the entry "init <module>" when taking hold of builtins, giving
// the module __builtins__ or making the name table fails; 0 for no entry.
inline constexpr int early_failure_line = detail::classic ? traceback::init_line_module : 0;

// The package lacks the engine attribute: sys.modules is asked for
// "<package>.<native>" before the import fails.
inline constexpr bool sys_modules_fallback = detail::fastcall;

// Reading the engine attribute of the package fails with something other
// than AttributeError: that becomes the ImportError "cannot import name
// <native>" too, instead of passing on unchanged.
inline constexpr bool package_read_error_becomes_import_error = detail::fastcall;

}  // namespace profile

static_assert(!profile::array_form_calls || PY_VERSION_HEX >= 0x03090000,
              "the array form of call needs the public vectorcall protocol of Python 3.9 or later");
