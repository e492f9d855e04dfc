// The methods of Detect: their entry points, binding, the method bodies
// with the engine call each makes, and the traceback entry of a failure.
//
// The call path, by profile:
//
// Array form (fast-call profile). The method object's vectorcall slot holds
// the method's entry point. An exact positional call (no keywords, as many
// arguments as parameters; for RunDetection at least self) runs the body,
// which is inlined there: the engine call (engine.hpp), then on failure the
// entry at the body line. Any other call goes to binding, out of line; a
// binding failure adds the entry at the def line. Bound, the arguments are
// handed to the entry point again as an exact positional call: that
// re-entry is what keeps a single copy of each body, the one inside its
// entry point. A call in the classic form reaches the entry point converted
// to the array form by the interpreter.
//
// Classic form (classic profile). A one-parameter method's call is bound by
// the method object (method_type.cpp, binding.hpp), which calls its METH_O
// entry point with self. Every other entry point takes the argument tuple
// and the keyword dict, runs the body for an exact positional call and
// binding otherwise. Each body is one out-of-line function that the entry
// point and binding both call.
//
// Each piece below calls only pieces above it, but for that one re-entry.
#include "detect.hpp"

#include "engine.hpp"
#include "profile.hpp"
#include "traceback.hpp"

namespace detect {

// A row's parameter list, (self, ...), as name-table ids, and the number of
// its names; the rows hold one to three.
#define PARAM_IDS(...) DETECT_PASTE(PARAM_IDS_, PARAM_COUNT(__VA_ARGS__))(__VA_ARGS__)
#define PARAM_IDS_1(a) names::a
#define PARAM_IDS_2(a, b) names::a, names::b
#define PARAM_IDS_3(a, b, c) names::a, names::b, names::c
#define PARAM_COUNT(...) PARAM_COUNT_(__VA_ARGS__, 3, 2, 1, 0)
#define PARAM_COUNT_(a, b, c, n, ...) n
// The variadic column: `args`, the one gathering name, or none.
#define GATHERS_none false
#define GATHERS_args true

constexpr Method methods[count] = {
#define DETECT_METHOD(id, name, def_line, params, variadic)                                            \
    {{names::id, PARAM_COUNT params, GATHERS_##variadic, {PARAM_IDS params}}, def_line, names::Detect_##id},
    DETECT_METHOD_TABLE(DETECT_METHOD)
#undef DETECT_METHOD
};

namespace {

template <Id M>
constexpr const binding::Signature& signature = methods[M].signature;

// Binding's count errors are written out for these signatures only: one to
// three parameters, and gathering only after self alone.
constexpr bool count_errors_written_for_every_signature() noexcept {
    for (const Method& method : methods) {
        const binding::Signature& s = method.signature;
        if (s.count < 1 || s.count > 3 || (s.variadic && s.count != 1)) return false;
    }
    return true;
}
static_assert(count_errors_written_for_every_signature());

// The engine function that a method after __init__ forwards to.
constexpr engine::FunctionId engine_function(Id method) noexcept {
    switch (method) {
#define DETECT_FORWARDS_TO(id, name, def_line, params, variadic) \
    case id:                                                     \
        return engine::KestrikDetect_##id;
        DETECT_FORWARDING_METHODS(DETECT_FORWARDS_TO)
#undef DETECT_FORWARDS_TO
        default:
            return engine::function_count;
    }
}

// --- traceback entries of failures -----------------------------------------

// The function name of each method's traceback entries, "<module>.Detect.
// <name>", each ending in its NUL, in one string, found by offset: no
// pointer per method to relocate at load time (176 to 208 bytes of each
// AArch64 library, bench/run.py --measures size).
constexpr char traceback_names[] =
#define DETECT_TRACEBACK_NAME(id, name, def_line, params, variadic) MODULE_NAME ".Detect." #name "\0"
    DETECT_METHOD_TABLE(DETECT_TRACEBACK_NAME)
#undef DETECT_TRACEBACK_NAME
    ;

struct TracebackNameOffsets {
    unsigned short of[count];
};

constexpr TracebackNameOffsets traceback_name_offsets = [] {
    TracebackNameOffsets offsets{};
    unsigned short at = 0;
    for (int method = 0; method < count; ++method) {
        offsets.of[method] = at;
        while (traceback_names[at] != '\0') ++at;
        ++at;
    }
    return offsets;
}();

[[gnu::cold, gnu::noinline]] PyObject* failed_at(Id method, int line) noexcept {
    traceback::add(traceback_names + traceback_name_offsets.of[method], line);
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject* binding_failed(Id method) noexcept {
    return failed_at(method, methods[method].def_line);
}

[[gnu::cold, gnu::noinline]] PyObject* body_failed(Id method) noexcept {
    return failed_at(method, methods[method].def_line + 1);
}

// --- the method bodies, with the lines of the source listing ---------------

// Where the entry points take the array form, each body is inlined into its
// entry point; in the classic form each is one function that the entry point
// and binding share.
#if PROFILE_ARRAY_FORM_CALLS
#define METHOD_BODY [[gnu::always_inline]] inline PyObject*
#else
#define METHOD_BODY [[gnu::noinline]] PyObject*
#endif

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
    PyObject* handle = engine::call_positional(factory, a + 1, 2);
    Py_DECREF(factory);
    if (!handle) {
        Py_DECREF(swiginit);
        return body_failed(init);
    }
    PyObject* attach[2] = {a[0], handle};
    PyObject* attached = engine::call_positional(swiginit, attach, 2);
    Py_DECREF(handle);
    Py_DECREF(swiginit);
    if (!attached) return body_failed(init);
    Py_DECREF(attached);
    Py_RETURN_NONE;
}

// 14  def RunDetection(self, *args):
// 15      return _pellory.KestrikDetect_RunDetection(self, *args)
// `a` holds self and then the elements of args: the engine function gets
// them as its positional arguments without a tuple being built for them.
METHOD_BODY run_detection(PyObject* const* a, Py_ssize_t count) noexcept {
    PyObject* result = engine::call(engine::KestrikDetect_RunDetection, a, static_cast<size_t>(count));
    return result ? result : body_failed(RunDetection);
}

// Each other method, at its def line L with its parameters (self, p...):
// L     def <name>(self, p...):
// L+1       return _pellory.KestrikDetect_<name>(self, p...)
// One engine call with the bound arguments, whose result is the method's.
template <Id M>
[[gnu::always_inline]] inline PyObject* forward_inline(PyObject* const* a) noexcept {
    constexpr engine::FunctionId function = engine_function(M);
    static_assert(function != engine::function_count && !signature<M>.variadic);
    PyObject* result;
    if constexpr (signature<M>.count == 1)
        result = engine::call_one(function, a[0]);
    else
        result = engine::call(function, a, static_cast<size_t>(signature<M>.count));
    return result ? result : body_failed(M);
}

template <Id M>
METHOD_BODY forward(PyObject* const* a) noexcept {
    return forward_inline<M>(a);
}

// The body of a method with a fixed parameter list.
template <Id M>
[[gnu::always_inline]] inline PyObject* body(PyObject* const* a) noexcept {
    if constexpr (M == init)
        return construct(a);
    else
        return forward<M>(a);
}

// --- binding -----------------------------------------------------------------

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

#if PROFILE_ARRAY_FORM_CALLS

PyObject* run_detection_entry(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;

// Binding's re-entry into the entry point: the bound arguments as an exact
// positional call, run by the one copy of the body, inside the entry point.
// The entry point is read from the method table, so that one binder serves
// every method.
PyObject* reenter_with_bound(Id method, PyObject* const* bound) noexcept {
    auto entry = reinterpret_cast<vectorcallfunc>(reinterpret_cast<void (*)()>(method_table[method].ml_meth));
    return entry(nullptr, bound, static_cast<size_t>(methods[method].signature.count), nullptr);
}

PyObject* reenter_run_detection_with_self(PyObject* self) noexcept {
    return run_detection_entry(nullptr, &self, 1, nullptr);
}

#else

template <Id M>
PyObject* reenter_with_bound(PyObject* const* bound) noexcept {
    return body<M>(bound);
}

PyObject* reenter_run_detection_with_self(PyObject* self) noexcept { return run_detection(&self, 1); }

template <Id M>
[[gnu::noinline]] PyObject* bind_then_run(PyObject* const* args, Py_ssize_t nargs,
                                          const binding::Keywords& keywords) noexcept {
    PyObject* bound[3];
    if (!binding::bind_fixed(signature<M>, args, nargs, keywords, bound)) return binding_failed(M);
    // Values from a caller's keyword dict are held for the call, since the
    // engine may run code that changes that dict.
    Hold hold(bound, signature<M>.count);
    return reenter_with_bound<M>(bound);
}

#endif

// RunDetection binds self alone; its further positional arguments follow
// self in the argument array already.
[[gnu::cold, gnu::noinline]] PyObject* bind_then_run_detection(PyObject* const* args, Py_ssize_t nargs,
                                                               const binding::Keywords& keywords) noexcept {
    PyObject* self = nullptr;
    if (!binding::bind_variadic(signature<RunDetection>, args, nargs, keywords, &self))
        return binding_failed(RunDetection);
    // Any keyword besides a positional self fails to bind, so self came
    // alone by keyword: in the classic form from the caller's own dict.
    Hold hold(&self, 1);
    return reenter_run_detection_with_self(self);
}

// --- entry points --------------------------------------------------------------

// Method-table entries hold every entry point as the one function type.
#define METHOD_ENTRY(entry) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry))

#if PROFILE_ARRAY_FORM_CALLS

// What the entry points take, for the reader: the method objects call
// them through their vectorcall slot, and re-entry casts them back (see
// method_table below).
constexpr int fixed_flags = METH_FASTCALL | METH_KEYWORDS;

// Any call but an exact positional one, of any method with a fixed
// parameter list: one binder told the method, instead of one per method:
// 2,727 to 2,839 bytes less in each of pellory's and tamsel's AArch64
// libraries (bench/run.py --measures size), and 9 to 17 instructions less
// per binding TypeError (bench/callgrind_one.sh pellory-py3.11 'TypeError
// Reset(1)', and the other TypeError calls). The bound values
// are held for the call, as the classic form holds those from a caller's
// keyword dict.
[[gnu::cold, gnu::noinline]] PyObject* bind_array_call(Id method, PyObject* const* args, size_t nargsf,
                                                      PyObject* kwnames) noexcept {
    const binding::Signature& signature = methods[method].signature;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* bound[3];
    if (!binding::bind_fixed(signature, args, nargs, binding::Keywords(kwnames, args + nargs), bound))
        return binding_failed(method);
    Hold hold(bound, signature.count);
    return reenter_with_bound(method, bound);
}

// PyVectorcall_NARGS(nargsf) == count in fewer instructions: the flag bit
// above the count is shifted out instead of masked. One instruction less per
// exact call on pellory and tamsel (bench/callgrind_one.sh pellory-py3.11
// Reset, or SetSensitivity); the AArch64 libraries keep their size. Should
// it ever say no to an exact call, that call would go through binding: same
// result and errors, and the engine would only see one more reference to
// each argument (binding's Hold). The benchmark's acceptance (instructions
// per call) catches such a miss.
constexpr bool positional_count_is(size_t nargsf, Py_ssize_t count) noexcept {
    return nargsf << 1 == static_cast<size_t>(count) << 1;
}

// The entry points take the vectorcall form, so that a method object's
// vectorcall slot can hold its entry point itself.
template <Id M>
PyObject* fixed_entry(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    if (__builtin_expect(!kwnames && positional_count_is(nargsf, signature<M>.count), 1)) return body<M>(args);
    return bind_array_call(M, args, nargsf, kwnames);
}

PyObject* run_detection_entry(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    binding::Keywords keywords(kwnames, args + nargs);
    if (__builtin_expect(keywords.count == 0 && nargs >= 1, 1)) return run_detection(args, nargs);
    return bind_then_run_detection(args, nargs, keywords);
}

#else

constexpr int fixed_flags = METH_VARARGS | METH_KEYWORDS;

template <Id M>
PyObject* fixed_entry(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    binding::Keywords keywords(kwargs);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* const* items = &PyTuple_GET_ITEM(args, 0);
    if (keywords.count == 0 && nargs == signature<M>.count) return body<M>(items);
    return bind_then_run<M>(items, nargs, keywords);
}

// The method object has bound the call: the one argument is self. The body
// is inlined here, its one caller: 4 instructions less per d.Reset() on
// corvane-py3.8 and 2 on brindel-py3.6 (bench/callgrind_one.sh <key> Reset),
// and about 110 bytes less in their AArch64 libraries.
template <Id M>
PyObject* self_only_entry(PyObject*, PyObject* self) noexcept {
    return forward_inline<M>(&self);
}

PyObject* run_detection_entry(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    binding::Keywords keywords(kwargs);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    PyObject* const* items = &PyTuple_GET_ITEM(args, 0);
    if (keywords.count == 0 && nargs >= 1) return run_detection(items, nargs);
    return bind_then_run_detection(items, nargs, keywords);
}

#endif

// The methods that the method object binds itself take only self.
template <Id M>
constexpr bool bound_by_method_object =
    profile::classic_one_arg_binding && signature<M>.count == 1 && !signature<M>.variadic;

template <Id M>
constexpr auto entry() noexcept {
    if constexpr (signature<M>.variadic)
        return run_detection_entry;
#if !PROFILE_ARRAY_FORM_CALLS
    else if constexpr (bound_by_method_object<M>)
        return self_only_entry<M>;
#endif
    else
        return fixed_entry<M>;
}

template <Id M>
constexpr int flags = bound_by_method_object<M> ? METH_O : fixed_flags;

}  // namespace

// The module's own table, never handed to the interpreter: no built-in
// function is made from it, so the interpreter never calls through it. The
// method objects take their names and entry points from it, and of the
// flags only METH_O is read, by the classic call (method_type.cpp); the
// rest say how each entry point is called.
PyMethodDef method_table[count + 1] = {
#define DETECT_METHOD_DEF(id, name, def_line, params, variadic) {#name, METHOD_ENTRY(entry<id>()), flags<id>, nullptr},
    DETECT_METHOD_TABLE(DETECT_METHOD_DEF)
#undef DETECT_METHOD_DEF
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace detect
