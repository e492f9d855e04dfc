// The methods of Detect, one row each, in the order the class namespace
// receives them: id, Python name, def line (binding failures; the body is
// the line below), parameters (self first), and the name that gathers
// further positional arguments (none for a fixed list). Every other fact of
// a method is generated from its row; the build reads the rows too, to
// write the type stubs, so each row stays on one line in this form.
#pragma once

// clang-format off
#define DETECT_METHOD_TABLE(X)                                                  \
    X(init, __init__, 8, (self, resource_filename, model_str), none)            \
    DETECT_FORWARDING_METHODS(X)

// The methods after __init__: each forwards to the engine function
// KestrikDetect_<name>.
#define DETECT_FORWARDING_METHODS(X)                                            \
    X(Reset, Reset, 11, (self), none)                                            \
    X(RunDetection, RunDetection, 14, (self), args)                              \
    X(SetSensitivity, SetSensitivity, 17, (self, sensitivity_str), none)         \
    X(SetHighSensitivity, SetHighSensitivity, 20, (self, high_sensitivity_str), none) \
    X(GetSensitivity, GetSensitivity, 23, (self), none)                          \
    X(SetAudioGain, SetAudioGain, 26, (self, audio_gain), none)                  \
    X(UpdateModel, UpdateModel, 29, (self), none)                                \
    X(NumHotwords, NumHotwords, 32, (self), none)                                \
    X(ApplyFrontend, ApplyFrontend, 35, (self, apply_frontend), none)            \
    X(SampleRate, SampleRate, 38, (self), none)                                  \
    X(NumChannels, NumChannels, 41, (self), none)                                \
    X(BitsPerSample, BitsPerSample, 44, (self), none)

// clang-format on
