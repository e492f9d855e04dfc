// The name table: every string the module uses after initialisation, made
// once, interned and hashed, in the exec step.
#pragma once

#include <Python.h>

#include "config.hpp"

// id, text, interned
#define DETECT_NAME_TABLE(X)                                                     \
    X(Detect, "Detect", true)                                                    \
    X(__init__, "__init__", true)                                                \
    X(Reset, "Reset", true)                                                      \
    X(RunDetection, "RunDetection", true)                                        \
    X(SetSensitivity, "SetSensitivity", true)                                    \
    X(SetHighSensitivity, "SetHighSensitivity", true)                            \
    X(GetSensitivity, "GetSensitivity", true)                                    \
    X(SetAudioGain, "SetAudioGain", true)                                        \
    X(UpdateModel, "UpdateModel", true)                                          \
    X(NumHotwords, "NumHotwords", true)                                          \
    X(ApplyFrontend, "ApplyFrontend", true)                                      \
    X(SampleRate, "SampleRate", true)                                            \
    X(NumChannels, "NumChannels", true)                                          \
    X(BitsPerSample, "BitsPerSample", true)                                      \
    X(Detect___init__, "Detect.__init__", true)                                  \
    X(Detect_Reset, "Detect.Reset", true)                                        \
    X(Detect_RunDetection, "Detect.RunDetection", true)                          \
    X(Detect_SetSensitivity, "Detect.SetSensitivity", true)                      \
    X(Detect_SetHighSensitivity, "Detect.SetHighSensitivity", true)              \
    X(Detect_GetSensitivity, "Detect.GetSensitivity", true)                      \
    X(Detect_SetAudioGain, "Detect.SetAudioGain", true)                          \
    X(Detect_UpdateModel, "Detect.UpdateModel", true)                            \
    X(Detect_NumHotwords, "Detect.NumHotwords", true)                            \
    X(Detect_ApplyFrontend, "Detect.ApplyFrontend", true)                        \
    X(Detect_SampleRate, "Detect.SampleRate", true)                              \
    X(Detect_NumChannels, "Detect.NumChannels", true)                            \
    X(Detect_BitsPerSample, "Detect.BitsPerSample", true)                        \
    X(module_name, MODULE_NAME, true)                                            \
    X(native_module_name, NATIVE_MODULE_NAME, true)                              \
    X(empty, "", true)                                                           \
    X(new_KestrikDetect, "new_KestrikDetect", true)                              \
    X(delete_KestrikDetect, "delete_KestrikDetect", true)                        \
    X(KestrikDetect_swiginit, "KestrikDetect_swiginit", true)                    \
    X(KestrikDetect_swigregister, "KestrikDetect_swigregister", true)            \
    X(KestrikDetect_Reset, "KestrikDetect_Reset", true)                          \
    X(KestrikDetect_RunDetection, "KestrikDetect_RunDetection", true)            \
    X(KestrikDetect_SetSensitivity, "KestrikDetect_SetSensitivity", true)        \
    X(KestrikDetect_SetHighSensitivity, "KestrikDetect_SetHighSensitivity", true) \
    X(KestrikDetect_GetSensitivity, "KestrikDetect_GetSensitivity", true)        \
    X(KestrikDetect_SetAudioGain, "KestrikDetect_SetAudioGain", true)            \
    X(KestrikDetect_UpdateModel, "KestrikDetect_UpdateModel", true)              \
    X(KestrikDetect_NumHotwords, "KestrikDetect_NumHotwords", true)              \
    X(KestrikDetect_ApplyFrontend, "KestrikDetect_ApplyFrontend", true)          \
    X(KestrikDetect_SampleRate, "KestrikDetect_SampleRate", true)                \
    X(KestrikDetect_NumChannels, "KestrikDetect_NumChannels", true)              \
    X(KestrikDetect_BitsPerSample, "KestrikDetect_BitsPerSample", true)          \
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

// The library's data is its own: hidden, it is addressed directly rather
// than through the global offset table.
#pragma GCC visibility push(hidden)

namespace names {

enum Id : unsigned char {
#define DETECT_NAME_ID(id, text, interned) id,
    DETECT_NAME_TABLE(DETECT_NAME_ID)
#undef DETECT_NAME_ID
    count
};

extern PyObject* table[count];

inline PyObject* get(Id id) noexcept { return table[id]; }

// Makes every name not made yet. False with the interpreter's exception set
// when one cannot be made.
bool build() noexcept;

}  // namespace names

#pragma GCC visibility pop
