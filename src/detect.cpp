#include "detect.hpp"

#include "engine.hpp"
#include "profile.hpp"
#include "traceback.hpp"

namespace detect {

#define DETECT_TRACEBACK_NAME(method) MODULE_NAME ".Detect." #method

constexpr Method methods[count] = {
    {{"__init__", 3, false, {names::self, names::resource_filename, names::model_str}}, 8,
     DETECT_TRACEBACK_NAME(__init__), names::__init__, names::Detect___init__},
    {{"Reset", 1, false, {names::self}}, 11, DETECT_TRACEBACK_NAME(Reset), names::Reset, names::Detect_Reset},
    {{"RunDetection", 1, true, {names::self}}, 14, DETECT_TRACEBACK_NAME(RunDetection), names::RunDetection,
     names::Detect_RunDetection},
    {{"SetSensitivity", 2, false, {names::self, names::sensitivity_str}}, 17,
     DETECT_TRACEBACK_NAME(SetSensitivity), names::SetSensitivity, names::Detect_SetSensitivity},
    {{"SetHighSensitivity", 2, false, {names::self, names::high_sensitivity_str}}, 20,
     DETECT_TRACEBACK_NAME(SetHighSensitivity), names::SetHighSensitivity, names::Detect_SetHighSensitivity},
    {{"GetSensitivity", 1, false, {names::self}}, 23, DETECT_TRACEBACK_NAME(GetSensitivity),
     names::GetSensitivity, names::Detect_GetSensitivity},
    {{"SetAudioGain", 2, false, {names::self, names::audio_gain}}, 26, DETECT_TRACEBACK_NAME(SetAudioGain),
     names::SetAudioGain, names::Detect_SetAudioGain},
    {{"UpdateModel", 1, false, {names::self}}, 29, DETECT_TRACEBACK_NAME(UpdateModel), names::UpdateModel,
     names::Detect_UpdateModel},
    {{"NumHotwords", 1, false, {names::self}}, 32, DETECT_TRACEBACK_NAME(NumHotwords), names::NumHotwords,
     names::Detect_NumHotwords},
    {{"ApplyFrontend", 2, false, {names::self, names::apply_frontend}}, 35,
     DETECT_TRACEBACK_NAME(ApplyFrontend), names::ApplyFrontend, names::Detect_ApplyFrontend},
    {{"SampleRate", 1, false, {names::self}}, 38, DETECT_TRACEBACK_NAME(SampleRate), names::SampleRate,
     names::Detect_SampleRate},
    {{"NumChannels", 1, false, {names::self}}, 41, DETECT_TRACEBACK_NAME(NumChannels), names::NumChannels,
     names::Detect_NumChannels},
    {{"BitsPerSample", 1, false, {names::self}}, 44, DETECT_TRACEBACK_NAME(BitsPerSample),
     names::BitsPerSample, names::Detect_BitsPerSample},
};

namespace {

using Body = PyObject* (*)(PyObject* const* bound) noexcept;

// Where the entry points take the array form, each body is inlined into its
// entry point, which binding re-enters with the bound arguments. The classic
// entry points take other forms than the bound arguments, so there each body
// is one function that the entry point and binding share.
#if PROFILE_ARRAY_FORM_CALLS
#define METHOD_BODY [[gnu::always_inline]] inline PyObject*
#else
#define METHOD_BODY [[gnu::noinline]] PyObject*
#endif

[[gnu::cold, gnu::noinline]] PyObject* failed_at(Id method, int line) noexcept {
    traceback::add(methods[method].traceback_name, line);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject* binding_failed(Id method) noexcept {
    return failed_at(method, methods[method].def_line);
}

[[gnu::cold, gnu::noinline]] PyObject* body_failed(Id method) noexcept {
    return failed_at(method, methods[method].def_line + 1);
}

// The body of every method but __init__: one engine call
// with the bound arguments, whose result is the method's.
[[gnu::always_inline]] inline PyObject* forward(Id method, engine::Function function, PyObject* const* args,
                                               size_t nargs) noexcept {
    PyObject* result = engine::call_function(function, args, nargs);
    return result ? result : body_failed(method);
}

// --- the method bodies, with the lines of the source listing ---------------

// 8   def __init__(self, resource_filename, model_str):
// 9       _pellory.KestrikDetect_swiginit(self, _pellory.new_KestrikDetect(resource_filename, model_str))
METHOD_BODY construct(PyObject* const* a) noexcept {
    PyObject* swiginit = engine::fetch(engine::KestrikDetect_swiginit);
    if (!swiginit) return body_failed(init);
    PyObject* factory = engine::fetch(engine::new_KestrikDetect);
    if (!factory) {
        Py_DECREF(swiginit);
        return body_failed(init);
    }
    PyObject* handle = engine::call(factory, a + 1, 2);
    Py_DECREF(factory);
    if (!handle) {
        Py_DECREF(swiginit);
        return body_failed(init);
    }
    PyObject* attach[2] = {a[0], handle};
    PyObject* attached = engine::call(swiginit, attach, 2);
    Py_DECREF(handle);
    Py_DECREF(swiginit);
    if (!attached) return body_failed(init);
    Py_DECREF(attached);
    Py_RETURN_NONE;
}

// 11  def Reset(self):
// 12      return _pellory.KestrikDetect_Reset(self)
METHOD_BODY reset(PyObject* const* a) noexcept { return forward(Reset, engine::KestrikDetect_Reset, a, 1); }

// 14  def RunDetection(self, *args):
// 15      return _pellory.KestrikDetect_RunDetection(self, *args)
// `a` holds self and then the elements of args: the engine function gets
// them as its positional arguments without a tuple being built for them.
METHOD_BODY run_detection(PyObject* const* a, Py_ssize_t count) noexcept {
    return forward(RunDetection, engine::KestrikDetect_RunDetection, a, static_cast<size_t>(count));
}

// 17  def SetSensitivity(self, sensitivity_str):
// 18      return _pellory.KestrikDetect_SetSensitivity(self, sensitivity_str)
METHOD_BODY set_sensitivity(PyObject* const* a) noexcept {
    return forward(SetSensitivity, engine::KestrikDetect_SetSensitivity, a, 2);
}

// 20  def SetHighSensitivity(self, high_sensitivity_str):
// 21      return _pellory.KestrikDetect_SetHighSensitivity(self, high_sensitivity_str)
METHOD_BODY set_high_sensitivity(PyObject* const* a) noexcept {
    return forward(SetHighSensitivity, engine::KestrikDetect_SetHighSensitivity, a, 2);
}

// 23  def GetSensitivity(self):
// 24      return _pellory.KestrikDetect_GetSensitivity(self)
METHOD_BODY get_sensitivity(PyObject* const* a) noexcept {
    return forward(GetSensitivity, engine::KestrikDetect_GetSensitivity, a, 1);
}

// 26  def SetAudioGain(self, audio_gain):
// 27      return _pellory.KestrikDetect_SetAudioGain(self, audio_gain)
METHOD_BODY set_audio_gain(PyObject* const* a) noexcept {
    return forward(SetAudioGain, engine::KestrikDetect_SetAudioGain, a, 2);
}

// 29  def UpdateModel(self):
// 30      return _pellory.KestrikDetect_UpdateModel(self)
METHOD_BODY update_model(PyObject* const* a) noexcept {
    return forward(UpdateModel, engine::KestrikDetect_UpdateModel, a, 1);
}

// 32  def NumHotwords(self):
// 33      return _pellory.KestrikDetect_NumHotwords(self)
METHOD_BODY num_hotwords(PyObject* const* a) noexcept {
    return forward(NumHotwords, engine::KestrikDetect_NumHotwords, a, 1);
}

// 35  def ApplyFrontend(self, apply_frontend):
// 36      return _pellory.KestrikDetect_ApplyFrontend(self, apply_frontend)
METHOD_BODY apply_frontend(PyObject* const* a) noexcept {
    return forward(ApplyFrontend, engine::KestrikDetect_ApplyFrontend, a, 2);
}

// 38  def SampleRate(self):
// 39      return _pellory.KestrikDetect_SampleRate(self)
METHOD_BODY sample_rate(PyObject* const* a) noexcept {
    return forward(SampleRate, engine::KestrikDetect_SampleRate, a, 1);
}

// 41  def NumChannels(self):
// 42      return _pellory.KestrikDetect_NumChannels(self)
METHOD_BODY num_channels(PyObject* const* a) noexcept {
    return forward(NumChannels, engine::KestrikDetect_NumChannels, a, 1);
}

// 44  def BitsPerSample(self):
// 45      return _pellory.KestrikDetect_BitsPerSample(self)
METHOD_BODY bits_per_sample(PyObject* const* a) noexcept {
    return forward(BitsPerSample, engine::KestrikDetect_BitsPerSample, a, 1);
}

// --- entry points: binding, then the body ----------------------------------

// References to bound values for the length of a call.
class Hold {
public:
    Hold(PyObject* const* values, Py_ssize_t count) noexcept : values_(values), count_(count) {
        for (Py_ssize_t i = 0; i < count_; ++i) Py_INCREF(values_[i]);
    }
    ~Hold() {
        for (Py_ssize_t i = 0; i < count_; ++i) Py_DECREF(values_[i]);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    PyObject* const* values_;
    Py_ssize_t count_;
};

// Runs method M with its bound arguments.
template <Id M, Body B>
PyObject* run_bound(PyObject* const* bound) noexcept;

template <Id M, Body B>
[[gnu::noinline]] PyObject* bind_and_run(PyObject* const* args, Py_ssize_t nargs,
                                         const binding::Keywords& keywords) noexcept {
    PyObject* bound[3];
    if (!binding::bind_fixed(methods[M].signature, args, nargs, keywords, bound)) return binding_failed(M);
    // Values from a caller's keyword dict are held for the call, since the
    // engine may run code that changes that dict.
    Hold hold(bound, methods[M].signature.count);
    return run_bound<M, B>(bound);
}

PyObject* call_run_detection(PyObject* const* args, Py_ssize_t nargs, const binding::Keywords& keywords) noexcept;

[[gnu::cold, gnu::noinline]] PyObject* bind_and_run_detection(PyObject* const* args, Py_ssize_t nargs,
                                                              const binding::Keywords& keywords) noexcept {
    PyObject* self = nullptr;
    if (!binding::bind_variadic(methods[RunDetection].signature, args, nargs, keywords, &self))
        return binding_failed(RunDetection);
    // Any keyword besides a positional self fails to bind, so self came
    // alone by keyword: in the classic profile from the caller's own dict.
    Hold hold(&self, 1);
    return call_run_detection(&self, 1, binding::Keywords());
}

// RunDetection binds self alone; its further positional arguments follow
// self in the argument array already.
PyObject* call_run_detection(PyObject* const* args, Py_ssize_t nargs, const binding::Keywords& keywords) noexcept {
    if (__builtin_expect(keywords.count == 0 && nargs >= 1, 1)) return run_detection(args, nargs);
    return bind_and_run_detection(args, nargs, keywords);
}

// Method-table entries hold every entry point as the one function type.
#define METHOD_ENTRY(entry) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry))

#if PROFILE_ARRAY_FORM_CALLS

constexpr int fixed_flags = METH_FASTCALL | METH_KEYWORDS;

// Any call but an exact positional one. It keeps the entry point's own form
// (noipa: the compiler may not trim its parameters), so that the entry point
// hands the call on unchanged.
#if __has_cpp_attribute(gnu::noipa)
#define KEEPS_ITS_PARAMETERS gnu::noipa
#else
#define KEEPS_ITS_PARAMETERS gnu::noinline
#endif
template <Id M, Body B>
[[gnu::cold, KEEPS_ITS_PARAMETERS]] PyObject* bind_array_and_run(PyObject*, PyObject* const* args, size_t nargsf,
                                                          PyObject* kwnames) noexcept {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    return bind_and_run<M, B>(args, nargs, binding::Keywords(kwnames, args + nargs));
}

// PyVectorcall_NARGS(nargsf) == count in fewer instructions: the flag bit
// above the count is shifted out instead of masked.
constexpr bool positional_count_is(size_t nargsf, Py_ssize_t count) noexcept {
    return nargsf << 1 == static_cast<size_t>(count) << 1;
}

// The entry points take the vectorcall form, so that a method object's
// vectorcall slot can hold its entry point itself.
template <Id M, Body B>
PyObject* fixed_entry(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    if (__builtin_expect(!kwnames && positional_count_is(nargsf, methods[M].signature.count), 1)) return B(args);
    return bind_array_and_run<M, B>(callable, args, nargsf, kwnames);
}

PyObject* run_detection_entry(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    return call_run_detection(args, nargs, binding::Keywords(kwnames, args + nargs));
}

// The bound arguments make an exact positional call.
template <Id M, Body B>
PyObject* run_bound(PyObject* const* bound) noexcept {
    return fixed_entry<M, B>(nullptr, bound, static_cast<size_t>(methods[M].signature.count), nullptr);
}

template <Id M, Body B>
constexpr auto entry() noexcept {
    return fixed_entry<M, B>;
}

#else

constexpr int fixed_flags = METH_VARARGS | METH_KEYWORDS;

template <Id M, Body B>
PyObject* fixed_entry(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    binding::Keywords keywords(kwargs);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* const* items = &PyTuple_GET_ITEM(args, 0);
    if (keywords.count == 0 && nargs == methods[M].signature.count) return B(items);
    return bind_and_run<M, B>(items, nargs, keywords);
}

template <Id M, Body B>
PyObject* run_bound(PyObject* const* bound) noexcept {
    return B(bound);
}

// The method object has checked the call: the one argument is self.
template <Body B>
PyObject* single_entry(PyObject*, PyObject* self) noexcept {
    return B(&self);
}

PyObject* run_detection_entry(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return call_run_detection(&PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), binding::Keywords(kwargs));
}

template <Id M, Body B>
constexpr auto entry() noexcept {
    if constexpr (methods[M].signature.count == 1)
        return single_entry<B>;
    else
        return fixed_entry<M, B>;
}

#endif

constexpr int single_flags = profile::classic_one_arg_binding ? METH_O : fixed_flags;

}  // namespace

PyMethodDef method_table[count + 1] = {
    {"__init__", METHOD_ENTRY((entry<init, construct>())), fixed_flags, nullptr},
    {"Reset", METHOD_ENTRY((entry<Reset, reset>())), single_flags, nullptr},
    {"RunDetection", METHOD_ENTRY(run_detection_entry), fixed_flags, nullptr},
    {"SetSensitivity", METHOD_ENTRY((entry<SetSensitivity, set_sensitivity>())), fixed_flags, nullptr},
    {"SetHighSensitivity", METHOD_ENTRY((entry<SetHighSensitivity, set_high_sensitivity>())), fixed_flags, nullptr},
    {"GetSensitivity", METHOD_ENTRY((entry<GetSensitivity, get_sensitivity>())), single_flags, nullptr},
    {"SetAudioGain", METHOD_ENTRY((entry<SetAudioGain, set_audio_gain>())), fixed_flags, nullptr},
    {"UpdateModel", METHOD_ENTRY((entry<UpdateModel, update_model>())), single_flags, nullptr},
    {"NumHotwords", METHOD_ENTRY((entry<NumHotwords, num_hotwords>())), single_flags, nullptr},
    {"ApplyFrontend", METHOD_ENTRY((entry<ApplyFrontend, apply_frontend>())), fixed_flags, nullptr},
    {"SampleRate", METHOD_ENTRY((entry<SampleRate, sample_rate>())), single_flags, nullptr},
    {"NumChannels", METHOD_ENTRY((entry<NumChannels, num_channels>())), single_flags, nullptr},
    {"BitsPerSample", METHOD_ENTRY((entry<BitsPerSample, bits_per_sample>())), single_flags, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace detect
