"""Forwarding of every `Detect` method to its engine function, late binding
of the engine, and the failures that the engine or the caller can cause.

All tests share one import of the module beside the recording stand-in
engine (`support.loaded`); each test puts back what it changes.
"""

import builtins
import collections
import functools
import gc
import operator
import re
import sys
import types
import unittest
import weakref

from support import binding_model, callables, deliverable, expect, loaded, standin, tb

try:
    import _testcapi
except ImportError:
    _testcapi = None

try:
    import ctypes
except ImportError:
    ctypes = None

MODULE = deliverable.MODULE
NATIVE = deliverable.NATIVE

# method -> (number of arguments after self, def line), every method but
# __init__; RunDetection is called with one block of data.
METHODS = collections.OrderedDict(
    (name, (len(method.params) - 1 + method.variadic, method.def_line))
    for name, method in binding_model.METHODS.items() if name != "__init__")
INIT_BODY_LINE = binding_model.METHODS["__init__"].body_line

# RunDetection with this many extra arguments must still forward them all.
MANY_ARGUMENTS = 1000


def body_entry(method):
    line = INIT_BODY_LINE if method == "__init__" else METHODS[method][1] + 1
    return tb.method_entry(method, line)


def fresh_arguments(method):
    return tuple(object() for _ in range(METHODS[method][0]))


def new_engine(name="other_engine"):
    """Another recording engine, a module not imported anywhere."""
    engine = types.ModuleType(name)
    exec(standin.engine_source(), engine.__dict__)
    return engine


class Proxy(object):
    """Not a `Detect`, but able to take the handle that swiginit attaches."""


Deleted = loaded.Deleted


class _ThroughClass(object):
    """Calls the methods of `cls` with `self_object` as their first
    argument, as `cls.Method(self_object, ...)` does."""

    def __init__(self, cls, self_object):
        self._cls = cls
        self._self = self_object

    def __getattr__(self, name):
        method = getattr(self._cls, name)
        return lambda *arguments: method(self._self, *arguments)


class _FetchLog(object):
    """Stands for the engine and logs every attribute fetched from it."""

    def __init__(self, engine, log, after_fetch=None):
        self._engine = engine
        self._log = log
        self._after_fetch = after_fetch

    def __getattr__(self, name):
        self._log.append(name)
        if self._after_fetch is not None:
            self._after_fetch(name)
        return getattr(self._engine, name)


def _raiser(exception):
    def engine_function(*arguments):
        raise exception
    return engine_function


class _FailingAttributes(object):
    def __getattr__(self, name):
        raise LookupError("engine unavailable: " + name)


def quiet_engine(reset):
    """An engine module whose only function, KestrikDetect_Reset, is
    `reset`: with an engine function that changes nothing, calls leave the
    engine's dictionary as it is."""
    engine = types.ModuleType("quiet_engine")
    engine.KestrikDetect_Reset = reset
    return engine


def reset_kinds(d):
    """(kind, first, its result for `d`, second, its result): engine
    functions of each kind that the module calls its own way, rebound to
    each kind."""
    def python_first(proxy):
        return "first"

    def python_second(proxy):
        return "second"

    return [
        ("python to python", python_first, "first", python_second, "second"),
        ("built-in to built-in", id, id(d), hash, hash(d)),
        ("built-in to python", id, id(d), python_second, "second"),
        ("python to built-in", python_first, "first", hash, hash(d)),
    ]


class CollidingKey(object):
    """A dictionary key with the hash of `name`, equal to nothing else;
    while `armed`, its every comparison raises a new LookupError, kept in
    `raised`."""

    def __init__(self, name):
        self.name = name
        self.armed = False
        self.raised = []

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if not self.armed:
            return self is other
        error = LookupError("comparison %d with %r" % (len(self.raised) + 1, other))
        self.raised.append(error)
        raise error


class ForwardingCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ctx = loaded.load()
        cls.engine = cls.ctx.engine
        cls.Detect = cls.ctx.Detect
        cls.globals = vars(cls.ctx.module)

    def setUp(self):
        self.d = self.Detect("resource", "model")
        self.engine.reset()

    def rebind_global(self, value):
        """Bind the module global holding the engine to `value` for this
        test (or delete it when `value` is the class `Deleted`)."""
        saved = self.globals[NATIVE]
        self.addCleanup(self.globals.__setitem__, NATIVE, saved)
        if value is Deleted:
            del self.globals[NATIVE]
        else:
            self.globals[NATIVE] = value

    def replace_engine_function(self, name, value):
        loaded.replace_engine_function(self, self.engine, name, value)

    def call_each_method(self, target):
        """Call every method once on `target`; yield (method, arguments,
        result)."""
        for method in METHODS:
            arguments = fresh_arguments(method)
            yield method, arguments, getattr(target, method)(*arguments)

    def assert_fails_at_body_line(self, method, call, exc_type, message=None):
        exc = tb.raised(exc_type, call)
        if message is not None:
            self.assertEqual(str(exc), message)
        self.assertEqual(tb.module_entries(exc), [body_entry(method)])
        return exc


class TestForwarding(ForwardingCase):
    def test_each_method_passes_self_and_arguments_and_returns_the_result(self):
        for way, call in (("instance", lambda m, a: getattr(self.d, m)(*a)),
                          ("class",
                           lambda m, a: getattr(self.Detect, m)(self.d, *a))):
            for method in METHODS:
                with self.subTest(method=method, through=way):
                    self.engine.reset()
                    arguments = fresh_arguments(method)
                    result = call(method, arguments)
                    self.assertEqual(
                        self.engine.calls,
                        [("KestrikDetect_" + method, (self.d,) + arguments,
                          {})])
                    self.assertIs(result, self.engine.last_result)

    def test_run_detection_gathers_any_number_of_arguments(self):
        cases = (
            ("none", lambda: self.d.RunDetection(), ()),
            ("three", lambda: self.d.RunDetection("a", "b", "c"),
             ("a", "b", "c")),
            ("self by keyword",
             lambda: self.Detect.RunDetection(self=self.d), ()),
            ("many", lambda: self.d.RunDetection(*range(MANY_ARGUMENTS)),
             tuple(range(MANY_ARGUMENTS))),
        )
        for label, call, extra in cases:
            with self.subTest(label):
                self.engine.reset()
                result = call()
                self.assertEqual(
                    self.engine.calls,
                    [("KestrikDetect_RunDetection", (self.d,) + extra, {})])
                self.assertIs(result, self.engine.last_result)

    def test_get_sensitivity_through_the_class_forwards_any_self(self):
        self.Detect.GetSensitivity(5)
        self.assertEqual(self.engine.calls,
                         [("KestrikDetect_GetSensitivity", (5,), {})])

    def test_non_detect_self_through_the_class_is_forwarded(self):
        stranger = Proxy()
        for method, arguments, result in self.call_each_method(
                _ThroughClass(self.Detect, stranger)):
            with self.subTest(method=method):
                self.assertEqual(
                    self.engine.calls[-1],
                    ("KestrikDetect_" + method, (stranger,) + arguments, {}))
                self.assertIs(result, self.engine.last_result)


class TestConstruction(ForwardingCase):
    def test_construction_creates_a_handle_and_attaches_it(self):
        d = self.Detect("res", "model")
        handle = d.this
        self.assertIsInstance(handle, self.engine.Handle)
        self.assertEqual(self.engine.calls, [
            ("new_KestrikDetect", ("res", "model"), {}),
            ("KestrikDetect_swiginit", (d, handle), {}),
        ])

    def test_init_returns_none_whatever_swiginit_returns(self):
        result = self.d.__init__("res", "model")
        self.assertIsNone(result)
        self.assertEqual(self.engine.calls[-1][0], "KestrikDetect_swiginit")
        self.assertIsNotNone(self.engine.last_result)

    def test_init_through_the_class_attaches_to_any_object(self):
        stranger = Proxy()
        self.assertIsNone(self.Detect.__init__(stranger, "res", "model"))
        self.assertIs(self.engine.calls[-1][1][0], stranger)
        self.assertIsInstance(stranger.this, self.engine.Handle)

    def test_swiginit_is_fetched_before_new_each_by_its_own_lookup(self):
        # The first engine seen hands over to a second one while swiginit is
        # fetched, so new_ must come from the second: the global is looked
        # up again for each fetch.
        first_fetches, second_fetches = [], []
        second = _FetchLog(self.engine, second_fetches)

        def after_fetch(name):
            self.globals[NATIVE] = second

        first = _FetchLog(self.engine, first_fetches, after_fetch)
        self.rebind_global(first)
        self.Detect("res", "model")
        self.assertEqual(first_fetches, ["KestrikDetect_swiginit"])
        self.assertEqual(second_fetches, ["new_KestrikDetect"])
        self.assertEqual([call[0] for call in self.engine.calls],
                         ["new_KestrikDetect", "KestrikDetect_swiginit"])

    def test_failing_new_never_reaches_swiginit(self):
        self.replace_engine_function(
            "new_KestrikDetect", _raiser(RuntimeError("no detector")))
        self.assert_fails_at_body_line(
            "__init__", lambda: self.Detect("res", "model"), RuntimeError,
            "no detector")
        self.assertEqual(self.engine.calls, [])

    def test_handle_returned_with_an_exception_set_never_reaches_swiginit(self):
        # Only C code can return a result and raise at once: the
        # interpreter's SystemError for that, on every profile.
        if callables.module is None:
            self.skipTest(callables.SKIP_REASON)
        handle = object()
        self.replace_engine_function("new_KestrikDetect", None)
        for _ in range(2):
            # A fresh exception each time, without the traceback of the last.
            self.engine.new_KestrikDetect = callables.module.with_error(
                handle, ValueError("set by the engine"), False)
            before = sys.getrefcount(handle)
            exc = tb.raised(Exception, self.Detect, "res", "model")
            self.assertIs(type(exc), SystemError)
            self.assertEqual(tb.module_entries(exc), [body_entry("__init__")])
            self.assertEqual(self.engine.calls, [])
            del exc
            self.assertEqual(sys.getrefcount(handle), before)

    def test_missing_swiginit_never_reaches_new(self):
        fetches = []
        self.rebind_global(_FetchLog(self.engine, fetches))
        self.replace_engine_function("KestrikDetect_swiginit", Deleted)
        self.assert_fails_at_body_line(
            "__init__", lambda: self.Detect("res", "model"), AttributeError)
        self.assertEqual(fetches, ["KestrikDetect_swiginit"])
        self.assertEqual(self.engine.calls, [])


class TestLateBinding(ForwardingCase):
    def assert_every_method_reaches(self, engine):
        engine.reset()
        d = self.Detect("res", "model")
        self.assertEqual(engine.calls[0],
                         ("new_KestrikDetect", ("res", "model"), {}))
        for method, arguments, result in self.call_each_method(d):
            self.assertEqual(engine.calls[-1],
                             ("KestrikDetect_" + method, (d,) + arguments,
                              {}))
            self.assertIs(result, engine.last_result)

    def test_rebinding_the_global_reaches_the_new_engine(self):
        other = new_engine()
        self.rebind_global(other)
        self.assert_every_method_reaches(other)
        self.assertEqual(self.engine.calls, [])

    def test_swig_destroy_stays_what_the_class_captured(self):
        captured = self.Detect.__dict__["__swig_destroy__"]
        self.assertIs(captured, self.engine.delete_KestrikDetect)
        self.rebind_global(new_engine())
        self.replace_engine_function("delete_KestrikDetect", object())
        self.d.Reset()
        self.assertIs(self.Detect.__dict__["__swig_destroy__"], captured)

    def test_deleted_global_raises_name_error_at_the_body_line(self):
        self.rebind_global(Deleted)
        message = "name '%s' is not defined" % NATIVE
        self.assert_fails_at_body_line(
            "__init__", lambda: self.Detect("res", "model"), NameError,
            message)
        for method in METHODS:
            with self.subTest(method=method):
                self.assert_fails_at_body_line(
                    method, lambda: getattr(self.d, method)(
                        *fresh_arguments(method)),
                    NameError, message)

    def test_deleted_global_falls_back_to_builtins(self):
        other = new_engine()
        self.rebind_global(Deleted)
        setattr(builtins, NATIVE, other)
        self.addCleanup(delattr, builtins, NATIVE)
        self.assert_every_method_reaches(other)

    def test_module_global_wins_over_builtins(self):
        setattr(builtins, NATIVE, new_engine())
        self.addCleanup(delattr, builtins, NATIVE)
        self.d.Reset()
        self.assertEqual(self.engine.calls[-1][0], "KestrikDetect_Reset")

    def test_replacing_one_engine_function_changes_only_that_method(self):
        marker = object()
        self.replace_engine_function("KestrikDetect_Reset",
                                     lambda proxy: marker)
        self.assertIs(self.d.Reset(), marker)
        self.assertIs(self.d.GetSensitivity(), self.engine.last_result)
        self.assertEqual([call[0] for call in self.engine.calls],
                         ["KestrikDetect_GetSensitivity"])


    def test_every_change_is_seen_at_the_very_next_call(self):
        # With engine functions whose calls change nothing, only the change
        # under test stands between two calls of the same method. Built-in
        # functions of one argument are called another way than other
        # callables, so each kind is rebound to each.
        d = self.d
        self.rebind_global(self.globals[NATIVE])
        for kind, first, first_result, second, second_result in reset_kinds(d):
            changes = [
                ("attribute rebound", lambda e: setattr(e, "KestrikDetect_Reset", second), second_result),
                ("attribute deleted", lambda e: delattr(e, "KestrikDetect_Reset"), AttributeError),
                ("dict updated", lambda e: vars(e).update(KestrikDetect_Reset=second), second_result),
                ("dict popped", lambda e: vars(e).pop("KestrikDetect_Reset"), AttributeError),
                ("dict cleared", lambda e: vars(e).clear(), AttributeError),
                ("other name added", lambda e: setattr(e, "unrelated", 1), first_result),
                ("global rebound", lambda e: self.globals.__setitem__(NATIVE, quiet_engine(second)), second_result),
                ("global deleted", lambda e: self.globals.pop(NATIVE), NameError),
            ]
            for label, change, outcome in changes:
                with self.subTest(kind=kind, change=label):
                    engine = quiet_engine(first)
                    self.globals[NATIVE] = engine
                    self.assertEqual(d.Reset(), first_result)
                    self.assertEqual(d.Reset(), first_result)
                    change(engine)
                    if isinstance(outcome, type):
                        self.assert_fails_at_body_line("Reset", d.Reset, outcome)
                    else:
                        self.assertEqual(d.Reset(), outcome)

    def test_engine_from_builtins_is_looked_up_again_when_builtins_change(self):
        # The module globals stay as they are: only the builtins module,
        # where the engine is found, changes between two calls.
        d = self.d
        self.rebind_global(Deleted)
        self.addCleanup(lambda: vars(builtins).pop(NATIVE, None))
        for kind, first, first_result, second, second_result in reset_kinds(d):
            with self.subTest(kind=kind):
                # Kept alive, so that only a lookup can tell them apart.
                engines = [quiet_engine(first), quiet_engine(second)]
                setattr(builtins, NATIVE, engines[0])
                self.assertEqual(d.Reset(), first_result)
                self.assertEqual(d.Reset(), first_result)
                setattr(builtins, NATIVE, engines[1])
                self.assertEqual(d.Reset(), second_result)
                delattr(builtins, NATIVE)
                self.assert_fails_at_body_line("Reset", d.Reset, NameError)

    def test_module_class_reassignment_is_seen_at_the_next_call(self):
        # An engine whose calls leave its dictionary as it is, so that
        # nothing but the class assignment changes between two calls.
        quiet = types.ModuleType("quiet_engine")
        quiet.KestrikDetect_Reset = lambda proxy: "from the dictionary"
        marker = object()

        class Shadowing(types.ModuleType):
            KestrikDetect_Reset = property(lambda module: lambda proxy: marker)

        self.rebind_global(quiet)
        self.assertEqual(self.d.Reset(), "from the dictionary")
        self.assertEqual(self.d.Reset(), "from the dictionary")
        quiet.__class__ = Shadowing
        self.assertIs(self.d.Reset(), marker)


def builtin_returning_null(calls):
    """A built-in function of one argument that records the address of its
    argument in `calls` and returns NULL without setting an exception; also
    what must stay alive for it to work."""
    callback = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)(
        lambda self, arg: calls.append(arg))

    class MethodDef(ctypes.Structure):
        _fields_ = [("ml_name", ctypes.c_char_p), ("ml_meth", ctypes.c_void_p),
                    ("ml_flags", ctypes.c_int), ("ml_doc", ctypes.c_char_p)]

    METH_O = 0x0008
    definition = MethodDef(b"returns_null", ctypes.cast(callback, ctypes.c_void_p), METH_O, None)
    new = ctypes.pythonapi.PyCFunction_NewEx
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.py_object]
    return new(ctypes.addressof(definition), None, None), (callback, definition)


def python_recursion_depth():
    """How deep Python code can recurse from here."""
    def descend(level):
        try:
            return descend(level + 1)
        except RecursionError:
            return level
    return descend(0)


def at_depth(levels, action):
    """`action()`, called `levels` Python frames deeper than here."""
    if levels == 0:
        return action()
    return at_depth(levels - 1, action)


def deepest_success(action, prepare, nest=at_depth, depth=python_recursion_depth):
    """The most frames below which `action()` still runs without a
    RecursionError; `prepare()` runs before each try, at this depth.  The
    frames are nested by `nest(levels, action)`, and `depth()` tells how deep
    they can nest from here."""
    start = depth() - 20
    for levels in range(start, start + 40):
        prepare()
        try:
            nest(levels, action)
        except RecursionError:
            return levels - 1
    raise AssertionError("no RecursionError within 20 frames of the limit")


def c_reentry_depth():
    """How deep calls of Python code from C code can nest from here."""
    def descend(level):
        try:
            return next(map(descend, (level + 1,)))
        except RecursionError:
            return level
    return descend(0)


def at_c_depth(levels, action):
    """`action()`, called `levels` calls of Python code from C code deeper
    than here."""
    if levels == 0:
        return action()
    return next(map(at_c_depth, (levels - 1,), (action,)))


def deepest_c_success(action, prepare):
    """As `deepest_success`, in calls of Python code from C code."""
    return deepest_success(action, prepare, at_c_depth, c_reentry_depth)


class TestBuiltinEngineFunctions(ForwardingCase):
    """Engine functions that are built-in functions of one argument, which
    the methods taking only self may call without the generic call."""

    SELF_ONLY = [method for method, (count, _) in METHODS.items() if count == 0 and method != "RunDetection"]

    def test_the_builtins_own_self_and_the_proxy_reach_it(self):
        for method in self.SELF_ONLY:
            with self.subTest(method=method):
                seen = []
                self.replace_engine_function("KestrikDetect_" + method, seen.append)
                self.assertIsNone(getattr(self.d, method)())
                self.assertEqual(seen, [self.d])

    def test_the_builtins_own_self_reaches_it_on_every_call(self):
        if callables.module is None:
            self.skipTest(callables.SKIP_REASON)
        owner = _Tagged("owner")
        for method in self.SELF_ONLY:
            self.replace_engine_function("KestrikDetect_" + method, callables.module.own_self(owner))
            for call in ("first", "remembered"):
                with self.subTest(method=method, call=call):
                    self.assertEqual(getattr(self.d, method)(), (owner, self.d))

    def test_builtin_given_more_arguments_fails_as_its_own_call_does(self):
        # A built-in function of one argument as the engine function of a
        # method that passes it more.
        calls = [(method, fresh_arguments(method)) for method, (count, _) in METHODS.items() if count]
        calls.append(("RunDetection", ("block", "more")))
        for method, arguments in calls:
            seen = []
            self.replace_engine_function("KestrikDetect_" + method, seen.append)
            try:
                seen.append(self.d, *arguments)
            except TypeError as error:
                expected = str(error)
            for call in ("first", "remembered"):
                with self.subTest(method=method, call=call):
                    self.assert_fails_at_body_line(
                        method, lambda: getattr(self.d, method)(*arguments), TypeError, expected)
                    self.assertEqual(seen, [])

    def test_other_callable_laid_out_as_a_builtin_is_called_through_its_type(self):
        if callables.module is None:
            self.skipTest(callables.SKIP_REASON)
        for method in self.SELF_ONLY:
            self.replace_engine_function("KestrikDetect_" + method, callables.module.looks_builtin())
            for call in ("first", "remembered"):
                with self.subTest(method=method, call=call):
                    self.assertEqual(getattr(self.d, method)(), "called through its type")

    def test_builtin_exception_passes_unchanged(self):
        self.replace_engine_function("KestrikDetect_Reset", set().remove)
        caught = self.assert_fails_at_body_line("Reset", self.d.Reset, KeyError)
        self.assertIs(caught.args[0], self.d)

    @unittest.skipIf(ctypes is None, "this interpreter has no ctypes")
    def test_builtin_returning_null_without_exception(self):
        calls = []
        function, keep_alive = builtin_returning_null(calls)
        self.replace_engine_function("KestrikDetect_NumHotwords", function)
        before = sys.getrefcount(function)
        for _ in range(2):
            exc = self.assert_fails_at_body_line("NumHotwords", self.d.NumHotwords, SystemError)
            # The interpreter's wording: "an error" before 3.9.
            self.assertRegex(str(exc), "^%s returned NULL without setting an (exception|error)$"
                             % re.escape(repr(function)))
        self.assertEqual(calls, [id(self.d)] * 2)
        self.assertEqual(sys.getrefcount(function), before)

    def test_builtin_whose_last_reference_is_the_calls_own_is_released(self):
        # set.discard hashes its argument: that Python code drops the
        # engine's reference to the bound built-in during its own call, the
        # first call or one after the engine function was remembered.
        engine = self.engine
        self.replace_engine_function("KestrikDetect_GetSensitivity", None)

        class DropsTheEngineFunction(object):
            def __hash__(self):
                del engine.KestrikDetect_GetSensitivity
                return 0

        for calls_before in (0, 1):
            with self.subTest(calls_before=calls_before):
                bucket = set()
                engine.KestrikDetect_GetSensitivity = bucket.discard
                without_builtin = sys.getrefcount(bucket) - 1
                for _ in range(calls_before):
                    self.assertIsNone(self.Detect.GetSensitivity(object()))
                self.assertIsNone(self.Detect.GetSensitivity(DropsTheEngineFunction()))
                self.assertFalse(hasattr(engine, "KestrikDetect_GetSensitivity"))
                self.assertEqual(sys.getrefcount(bucket), without_builtin)

    def test_builtin_recursing_into_the_method_raises_recursion_error(self):
        # hash() of a Loop calls Detect.Reset with it, whose engine function
        # hashes it again: a recursion through C functions only.
        class Loop(object):
            __hash__ = self.Detect.Reset

        self.replace_engine_function("KestrikDetect_Reset", set().discard)
        depth_before = python_recursion_depth()
        with self.assertRaises(RecursionError):
            hash(Loop())
        # Every level gave back what it took of the recursion limit.
        self.assertEqual(python_recursion_depth(), depth_before)

    def test_remembered_builtin_meets_the_recursion_limit_where_a_fresh_call_does(self):
        # At the edge of the recursion limit, Reset with a remembered engine
        # function must fail exactly where the first call after a change of
        # the engine does.
        engine = quiet_engine(id)
        self.rebind_global(engine)
        d = self.d

        def remember():
            d.Reset()

        def forget():
            engine.unrelated = object()

        fresh = deepest_success(d.Reset, forget)
        self.assertEqual(deepest_success(d.Reset, remember), fresh)

    def test_remembered_builtin_meets_the_c_recursion_limit_where_a_fresh_call_does(self):
        # Where the interpreter counts calls of C code apart from Python
        # frames, the depth of Python frames leaves the C count untouched:
        # with the Python limit out of the way, the calls from C code reach
        # the C limit first, and Reset with a remembered engine function must
        # fail exactly where a fresh call does, and give back what it took.
        # A call from C code takes more than one of the count; hash() of an
        # object whose __hash__ is Reset takes one more than d.Reset(), so
        # that between them the engine call meets every remaining count.
        if not expect.SEPARATE_C_RECURSION_COUNT:
            self.skipTest("one recursion count for Python and C calls, met by the test above")
        engine = quiet_engine(id)
        self.rebind_global(engine)
        d = self.d

        class Hashed(object):
            __hash__ = self.Detect.Reset

        hashed = Hashed()
        limit = sys.getrecursionlimit()
        self.addCleanup(sys.setrecursionlimit, limit)
        sys.setrecursionlimit(1000000)

        def remember():
            d.Reset()
            hash(hashed)

        def forget():
            engine.unrelated = object()

        for name, action in (("d.Reset()", d.Reset), ("hash()", lambda: hash(hashed))):
            with self.subTest(call=name):
                fresh = deepest_c_success(action, forget)
                # Read after the interpreter's own calls met the limit:
                # 3.12.1 gives back one more than it took the first time.
                depth_before = c_reentry_depth()
                self.assertEqual(deepest_c_success(action, remember), fresh)
                self.assertEqual(c_reentry_depth(), depth_before)


class TestEngineResultWithAnException(ForwardingCase):
    """An engine function that returns a result and leaves an exception set,
    however the module calls it: the interpreter's SystemError for that
    function, caused by the exception, at the body line; the result is
    released."""

    def rows(self):
        """(method, engine function, whether it is of one argument, call)"""
        d, Detect = self.d, self.Detect
        rows = [("__init__", name, False, lambda: Detect("res", "model"))
                for name in ("new_KestrikDetect", "KestrikDetect_swiginit")]
        for name, method in binding_model.METHODS.items():
            if name == "__init__":
                continue
            if len(method.params) == 1:
                # Called with self alone: a built-in of one argument fits.
                call = getattr(d, name)
                rows += [(name, method.engine_function, one, call) for one in (True, False)]
            else:
                arguments = fresh_arguments(name)
                rows.append((name, method.engine_function, False,
                             lambda name=name, arguments=arguments: getattr(d, name)(*arguments)))
        return rows

    def test_every_method_and_kind_of_builtin(self):
        if callables.module is None:
            self.skipTest(callables.SKIP_REASON)
        for method, engine_function, one_argument, call in self.rows():
            with self.subTest(method=method, engine_function=engine_function, one_argument=one_argument):
                result, error = Proxy(), ValueError("set by the engine")
                function = callables.module.with_error(result, error, one_argument)
                saved = getattr(self.engine, engine_function)
                setattr(self.engine, engine_function, function)
                before = sys.getrefcount(result)
                try:
                    exc = tb.raised(SystemError, call)
                finally:
                    setattr(self.engine, engine_function, saved)
                # The interpreter's wording: "an error" before 3.9.
                self.assertRegex(str(exc), "^%s returned a result with an (exception|error) set$"
                                 % re.escape(repr(function)))
                self.assertIs(exc.__cause__, error)
                self.assertEqual(tb.module_entries(exc), [body_entry(method)])
                del exc, error
                self.assertEqual(sys.getrefcount(result), before)


class TestRememberedCalls(ForwardingCase):
    """Each way an engine function can end, met first on a fresh fetch (the
    call right after the engine function is set) and then on the fetch the
    module remembers: every call must end the same, with the same exception,
    message, cause and entries, and leave the same reference counts."""

    CALLS = 3

    def cases(self):
        """(label, method, engine function name, value, arguments, exception
        type or None)"""
        d = self.d
        cases = [
            ("python function", "Reset", _Tagged("from python"), None),
            ("python function raising", "SetSensitivity", RuntimeError, RuntimeError),
            ("built-in raising", "Reset", "set().remove", KeyError),
            ("not callable", "GetSensitivity", _Tagged("not callable"), TypeError),
            ("built-in of one argument given two", "SetAudioGain", "list().append", TypeError),
        ]
        if callables.module is not None:
            for one_argument in (True, False):
                for kind, error in (("an exception", ValueError("set by the engine")),
                                    ("an exception without a value", ValueError)):
                    label = "%s built-in returning a result with %s" % (
                        "one-argument" if one_argument else "fast-call", kind)
                    cases.append((label, "NumHotwords", (one_argument, error), SystemError))
            cases.append(("fast-call built-in with an exception, more arguments", "SetSensitivity",
                          (False, ValueError), SystemError))
        if ctypes is not None:
            cases.append(("built-in returning NULL without an exception", "SampleRate", "null",
                          SystemError))
        rows = []
        for label, method, how, expected in cases:
            result = _Tagged("result of " + label)
            rows.append((label, method, self.engine_function(how, result), result,
                         fresh_arguments(method), expected))
        rows.append(("__init__ with new_KestrikDetect missing", "__init__", Deleted, None,
                     ("res", "model"), AttributeError))
        return rows

    def engine_function(self, how, result):
        if isinstance(how, _Tagged):
            return how if how.tag == "not callable" else (lambda *args: result)
        if how is RuntimeError:
            # A new exception each time: one kept would keep the frames of
            # its last raise, and with them the arguments.
            def raising(*args):
                raise RuntimeError("raised by the engine")
            return raising
        if how == "set().remove":
            return set().remove
        if how == "list().append":
            return [].append
        if how == "null":
            function, keep_alive = builtin_returning_null([])
            self.addCleanup(lambda: keep_alive)
            return function
        one_argument, error = how
        return callables.module.with_error(result, error, one_argument)

    def outcome(self, call, watched):
        """What one call gave, with the reference counts it changed."""
        before = [sys.getrefcount(obj) for obj in watched]
        try:
            returned = call()
        except Exception as error:
            cause = error.__cause__
            described = ("raised", type(error), str(error), tb.module_entries(error),
                         None if cause is None else (type(cause), cause.args))
            del error, cause
        else:
            # By identity: the result itself is among the objects counted.
            described = ("returned", id(returned))
            del returned
        gc.collect()
        after = [sys.getrefcount(obj) for obj in watched]
        changed = [a - b for a, b in zip(after, before)]
        return described + (changed,)

    def test_every_ending_is_the_same_on_the_remembered_fetch(self):
        for label, method, function, result, arguments, expected in self.cases():
            with self.subTest(label):
                name = ("new_KestrikDetect" if method == "__init__"
                        else binding_model.METHODS[method].engine_function)
                self.replace_engine_function(name, function)
                if method == "__init__":
                    call = functools.partial(self.Detect, *arguments)
                else:
                    call = functools.partial(getattr(self.d, method), *arguments)
                watched = [self.d, self.engine.KestrikDetect_swiginit] + list(arguments)
                watched += [obj for obj in (result, function) if obj not in (None, Deleted)]
                outcomes = [self.outcome(call, watched) for _ in range(self.CALLS)]
                first = outcomes[0]
                if expected is None:
                    self.assertEqual(first[:2], ("returned", id(result)))
                else:
                    self.assertEqual(first[:2], ("raised", expected))
                    self.assertEqual(first[3], [body_entry(method)])
                self.assertEqual(first[-1], [0] * len(watched), "the fresh call changed counts")
                for later in outcomes[1:]:
                    self.assertEqual(later, first)


class TestRecursionThroughTheMethods(ForwardingCase):
    """Engine functions that lead back into the methods, whichever callable
    stands between: RecursionError, with the methods' body-line entries,
    and nothing of the recursion limit kept."""

    def rows(self):
        """(label, engine functions to set, call)"""
        d, Detect = self.d, self.Detect
        return [
            ("Reset itself", {"KestrikDetect_Reset": Detect.Reset}, d.Reset),
            ("Reset and NumHotwords in turn",
             {"KestrikDetect_Reset": Detect.NumHotwords, "KestrikDetect_NumHotwords": Detect.Reset},
             d.Reset),
            ("SetSensitivity itself", {"KestrikDetect_SetSensitivity": Detect.SetSensitivity},
             lambda: d.SetSensitivity("x")),
            ("RunDetection itself", {"KestrikDetect_RunDetection": Detect.RunDetection},
             lambda: d.RunDetection(b"")),
            ("a proxy's bound RunDetection", {"KestrikDetect_RunDetection": d.RunDetection},
             lambda: d.RunDetection(b"")),
            ("a partial of Reset", {"KestrikDetect_Reset": functools.partial(Detect.Reset)}, d.Reset),
            ("__init__ bound to another proxy",
             {"new_KestrikDetect": types.MethodType(Detect.__init__, Detect.__new__(Detect))},
             lambda: Detect("r", "m")),
        ]

    def test_recursion_error_then_the_method_works_again(self):
        body_lines = set(method.body_line for method in binding_model.METHODS.values())
        depth_before = python_recursion_depth()
        for label, functions, call in self.rows():
            with self.subTest(label):
                saved = dict((name, getattr(self.engine, name)) for name in functions)
                for name, function in functions.items():
                    setattr(self.engine, name, function)
                try:
                    exc = tb.raised(RecursionError, call)
                finally:
                    for name, function in saved.items():
                        setattr(self.engine, name, function)
                entries = tb.module_entries(exc)
                self.assertGreater(len(entries), 1)
                self.assertEqual(set(line for _, line, _ in entries) - body_lines, set())
                del exc, entries
                self.engine.reset()
                call()
                self.assertEqual(len(self.engine.calls), 2 if "__init__" in label else 1)
                self.assertEqual(python_recursion_depth(), depth_before)


class _Tagged(object):
    def __init__(self, tag):
        self.tag = tag


class TestCallerChangesItsArguments(ForwardingCase):
    def test_values_from_the_callers_dict_are_held_while_the_engine_is_fetched(self):
        # Every parameter by keyword from a dict that the fetch of the
        # engine function empties: its values must still be alive.  (The
        # classic profile's methods of self alone take no keywords.)
        for name, method in binding_model.METHODS.items():
            if expect.CLASSIC_ONE_ARG_BINDING and method.one_parameter:
                continue
            keywords = dict((parameter, _Tagged(parameter)) for parameter in method.params)
            refs = [weakref.ref(value) for value in keywords.values()]
            alive = []

            class ClearsTheCallersDict(object):
                def __getattr__(self, attribute):
                    keywords.clear()
                    gc.collect()
                    alive.append(len([ref for ref in refs if ref() is not None]))
                    raise LookupError(attribute)

            self.rebind_global(ClearsTheCallersDict())
            target = self.Detect.__dict__[name]
            with self.subTest(method=name):
                self.assert_fails_at_body_line(name, lambda: target(**keywords), LookupError)
                self.assertEqual(alive, [len(method.params)])

    def test_keyword_values_survive_the_caller_clearing_its_dict(self):
        # The keyword dict is the only owner of its values; the engine
        # empties it while the method still needs self.
        keywords = dict((name, _Tagged(name)) for name in
                        ("self", "resource_filename", "model_str"))
        seen = []

        def new(resource_filename, model_str):
            seen.append((resource_filename.tag, model_str.tag))
            keywords.clear()
            gc.collect()
            return "handle"

        def swiginit(proxy, handle):
            seen.append((proxy.tag, handle))

        self.replace_engine_function("new_KestrikDetect", new)
        self.replace_engine_function("KestrikDetect_swiginit", swiginit)
        self.Detect.__init__(**keywords)
        self.assertEqual(seen, [("resource_filename", "model_str"),
                                ("self", "handle")])


class TestBrokenEngine(ForwardingCase):
    """Whatever the module global holds, a call fails cleanly with the
    exception of the lookup or call, with one entry at the body line."""

    def assert_each_method_fails(self, exc_type, message_for):
        for method in ("__init__",) + tuple(METHODS):
            if method == "__init__":
                def call():
                    return self.Detect("res", "model")
                first_fetch = "KestrikDetect_swiginit"
            else:
                def call(method=method):
                    return getattr(self.d, method)(*fresh_arguments(method))
                first_fetch = "KestrikDetect_" + method
            with self.subTest(method=method):
                self.assert_fails_at_body_line(
                    method, call, exc_type, message_for(first_fetch))

    def put_colliding_key(self, namespace, name):
        """A CollidingKey that the lookup of `name` in the dictionary
        `namespace` compares before it finds the name."""
        key = CollidingKey(name)
        value = namespace.pop(name)
        namespace[key] = None
        namespace[name] = value
        self.addCleanup(namespace.pop, key)
        self.addCleanup(setattr, key, "armed", False)
        key.armed = True
        return key

    def assert_fails_with_the_comparisons_error(self, method, key):
        del key.raised[:]
        if method == "__init__":
            call = lambda: self.Detect("res", "model")  # noqa: E731
        else:
            call = lambda: getattr(self.d, method)(*fresh_arguments(method))  # noqa: E731
        exc = self.assert_fails_at_body_line(method, call, LookupError)
        self.assertEqual(key.raised, [exc])

    def test_failing_comparison_in_the_module_globals(self):
        key = self.put_colliding_key(self.globals, NATIVE)
        for method in ("__init__",) + tuple(METHODS):
            with self.subTest(method=method):
                self.assert_fails_with_the_comparisons_error(method, key)

    def test_failing_comparison_in_the_engines_dictionary(self):
        for method in ("__init__",) + tuple(METHODS):
            first_fetch = "KestrikDetect_swiginit" if method == "__init__" else "KestrikDetect_" + method
            key = self.put_colliding_key(vars(self.engine), first_fetch)
            with self.subTest(method=method):
                self.assert_fails_with_the_comparisons_error(method, key)

    def test_global_bound_to_none(self):
        self.rebind_global(None)
        self.assert_each_method_fails(
            AttributeError,
            lambda name: "'NoneType' object has no attribute '%s'" % name)

    def test_global_whose_attribute_access_raises(self):
        self.rebind_global(_FailingAttributes())
        self.assert_each_method_fails(
            LookupError, lambda name: "engine unavailable: " + name)

    def test_global_bound_to_a_module_without_dictionary(self):
        # ModuleType.__new__ alone leaves a module without a dictionary on
        # some interpreters.
        self.rebind_global(types.ModuleType.__new__(types.ModuleType))
        self.assert_each_method_fails(AttributeError, lambda name: None)

    def test_engine_attribute_not_callable(self):
        engine = types.SimpleNamespace(
            **dict((name, 42) for name in standin.ENGINE_FUNCTIONS))
        self.rebind_global(engine)
        self.assert_each_method_fails(
            TypeError, lambda name: "'int' object is not callable")

    def test_engine_exception_passes_unchanged(self):
        raised = RuntimeError("engine failed")
        self.replace_engine_function("KestrikDetect_SetAudioGain",
                                     _raiser(raised))
        caught = self.assert_fails_at_body_line(
            "SetAudioGain", lambda: self.d.SetAudioGain(3), RuntimeError)
        self.assertIs(caught, raised)

    @unittest.skipUnless(
        hasattr(_testcapi, "return_null_without_error"),
        "this interpreter's _testcapi has no return_null_without_error")
    def test_engine_returning_null_without_exception(self):
        # That function takes no arguments; methodcaller calls it without
        # any through an attribute of the proxy the engine is given.
        self.d.null_result = _testcapi.return_null_without_error
        self.replace_engine_function("KestrikDetect_Reset",
                                     operator.methodcaller("null_result"))
        self.assert_fails_at_body_line("Reset", self.d.Reset, SystemError)

if __name__ == "__main__":
    unittest.main()
