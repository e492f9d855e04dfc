// The name table: every string the module uses after initialisation, made
// once, interned and hashed, in the exec step.
#pragma once

#include "python.hpp"

#include "config.hpp"
#include "method_table.hpp"

// The names that are not a method's: id, text, interned. Each method's own
// names come from the method table (below).
#define DETECT_NAME_TABLE(X)                                                     \
    X(Detect, "Detect", true)                                                    \
    X(module_name, MODULE_NAME, true)                                            \
    X(native_module_name, NATIVE_MODULE_NAME, true)                              \
    X(empty, "", true)                                                           \
    X(new_KestrikDetect, "new_KestrikDetect", true)                              \
    X(delete_KestrikDetect, "delete_KestrikDetect", true)                        \
    X(KestrikDetect_swiginit, "KestrikDetect_swiginit", true)                    \
    X(KestrikDetect_swigregister, "KestrikDetect_swigregister", true)            \
    X(self, "self", true)                                                        \
    X(resource_filename, "resource_filename", true)                              \
    X(model_str, "model_str", true)                                              \
    X(args, "args", true)                                                        \
    X(sensitivity_str, "sensitivity_str", true)                                  \
    X(high_sensitivity_str, "high_sensitivity_str", true)                        \
    X(audio_gain, "audio_gain", true)                                            \
    X(apply_frontend, "apply_frontend", true)                                    \
    X(__module__, "__module__", true)                                            \
    X(__qualname__, "__qualname__", true)                                        \
    X(__swig_destroy__, "__swig_destroy__", true)                                \
    X(__test__, "__test__", true)                                                \
    X(dot, ".", false)                                                           \
    X(source_file, SOURCE_FILE_NAME, false)

// Made from each row of the method table: the method's name and its
// qualified name "Detect.<name>" (ids <id> and Detect_<id>), and for each
// method after __init__ the engine function it forwards to
// (KestrikDetect_<id>). The parameter names are rows of the table above,
// since methods share them.
#define DETECT_METHOD_NAMES(id, name, def_line, params, variadic) \
    DETECT_NAME(id, #name, true) DETECT_NAME(Detect_##id, "Detect." #name, true)
#define DETECT_ENGINE_FUNCTION_NAME(id, name, def_line, params, variadic) \
    DETECT_NAME(KestrikDetect_##id, "KestrikDetect_" #name, true)

// Every name, in table order, as DETECT_NAME(id, text, interned) rows: each
// use defines DETECT_NAME first.
#define DETECT_EVERY_NAME                            \
    DETECT_NAME_TABLE(DETECT_NAME)                   \
    DETECT_METHOD_TABLE(DETECT_METHOD_NAMES)         \
    DETECT_FORWARDING_METHODS(DETECT_ENGINE_FUNCTION_NAME)

#pragma GCC visibility push(hidden)

namespace names {

enum Id : unsigned char {
#define DETECT_NAME(id, text, interned) id,
    DETECT_EVERY_NAME
#undef DETECT_NAME
    count
};

extern PyObject* table[count];

inline PyObject* get(Id id) noexcept { return table[id]; }

// Makes every name not made yet. False with the interpreter's exception set
// when one cannot be made.
bool build() noexcept;

}  // namespace names

#pragma GCC visibility pop
