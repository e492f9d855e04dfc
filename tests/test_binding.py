"""How calls of the Detect methods bind their arguments.

One table of calls, each run through every way a call can reach a method
object: as written in Python source, through argument unpacking, and
through the tuple-and-dict call of the type (`type(m).__call__`); the last
two also with keyword names built at run time and with str subclass names.  A failing call must raise
the exact TypeError with the method's traceback entry at its def line and
reach nothing of the engine; a binding call must reach exactly the engine
calls listed.
"""
import unittest

from support import expect, loaded, strings, tb
from support.binding_model import METHODS
from support.tb import raised

try:
    import _testcapi
except ImportError:
    _testcapi = None


def method_entry(method):
    return tb.method_entry(method, METHODS[method].def_line)


class Fails(object):
    """TypeError(message); with_entry: the method's entry at its def line."""

    def __init__(self, message, with_entry=True):
        self.message = message
        self.with_entry = with_entry


def fails_bare(message):
    """A TypeError raised before any code of the method runs: no entry."""
    return Fails(message, with_entry=False)


class Forwards(object):
    """The call binds; `calls` are the engine calls it makes, with symbolic
    arguments ("d", "x", "y"; for a construction "new" is the new object and
    "handle" the engine handle attached to it)."""

    def __init__(self, *calls):
        self.calls = calls


def constructs(res, model):
    return Forwards(("new_KestrikDetect", (res, model)),
                    ("KestrikDetect_swiginit", ("new", "handle")))


class Row(object):
    """target: "d" (read through a proxy object), "cls" (read through the
    class) or "new" (calling the class); kwargs: (name, symbol) pairs, in
    the order the caller passes them."""

    def __init__(self, target, method, args, kwargs, expected, classic=None):
        self.target = target
        self.method = method
        self.args = args
        self.kwargs = kwargs
        self.expected = expected
        self.classic = classic or expected

    def expectation(self):
        return self.classic if expect.CLASSIC_ONE_ARG_BINDING else self.expected

    def __str__(self):
        parts = list(self.args) + ["%s=%s" % kv for kv in self.kwargs]
        callee = {"d": "d." + self.method, "cls": "Detect." + self.method,
                  "new": "Detect"}[self.target]
        return "%s(%s)" % (callee, ", ".join(parts))


def count(method, n_params, given):
    plural = "" if n_params == 1 else "s"
    return Fails("%s() takes exactly %d positional argument%s (%d given)"
                 % (method, n_params, plural, given))


def multiple(method, name):
    return Fails("%s() got multiple values for keyword argument '%s'"
                 % (method, name))


def unexpected(method, name):
    return Fails("%s() got an unexpected keyword argument '%s'"
                 % (method, name))


def init_count(given):
    return count("__init__", 3, given)


SET = "SetSensitivity"
NO_KEYWORDS = "%s() takes no keyword arguments"
ONE_ARGUMENT = "%s() takes exactly one argument (%d given)"

ROWS = [
    Row("d", SET, (), (), count(SET, 2, 1)),
    Row("d", SET, ("x", "y"), (), count(SET, 2, 3)),
    Row("cls", SET, ("d",), (), count(SET, 2, 1)),
    Row("d", "Reset", ("x",), (), count("Reset", 1, 2),
        fails_bare(ONE_ARGUMENT % ("Reset", 2))),
    Row("cls", "Reset", (), (), count("Reset", 1, 0),
        fails_bare(ONE_ARGUMENT % ("Reset", 0))),
    Row("d", "GetSensitivity", ("x",), (), count("GetSensitivity", 1, 2),
        fails_bare(ONE_ARGUMENT % ("GetSensitivity", 2))),
    Row("new", "__init__", (), (), init_count(1)),
    Row("new", "__init__", ("x",), (), init_count(2)),
    Row("new", "__init__", ("x", "y", "x"), (), init_count(4)),
    Row("new", "__init__", (), (("model_str", "x"),), init_count(1)),
    # Two values passed, but the count stops at the first missing parameter.
    Row("cls", "__init__", (), (("self", "d"), ("model_str", "x")),
        init_count(1)),
    Row("cls", "RunDetection", (), (), Fails(
        "RunDetection() takes at least 1 positional argument (0 given)")),
    # A missing parameter is reported before a stray keyword.
    Row("d", SET, (), (("value", "x"),), count(SET, 2, 1)),
    Row("cls", SET, (), (("self", "d"), ("value", "x")), count(SET, 2, 1)),
    Row("new", "__init__", (), (("resource_filename", "x"), ("bogus", "y")),
        init_count(2)),
    Row("d", SET, ("x",), (("value", "y"),), unexpected(SET, "value")),
    Row("d", SET, ("x",), (("sensitivity_str", "y"),),
        multiple(SET, "sensitivity_str")),
    # The sweep visits keywords in the caller's order; the first misfit wins.
    Row("d", SET, ("x",), (("value", "y"), ("sensitivity_str", "y")),
        unexpected(SET, "value")),
    Row("d", SET, ("x",), (("sensitivity_str", "y"), ("value", "y")),
        multiple(SET, "sensitivity_str")),
    Row("cls", SET, (), (("self", "d"), ("sensitivity_str", "x"),
                         ("value", "y")), unexpected(SET, "value")),
    Row("d", "Reset", (), (("self", "d"),), multiple("Reset", "self"),
        fails_bare(NO_KEYWORDS % "Reset")),
    # The classic one-argument check looks at keywords before the count.
    Row("d", "Reset", ("x",), (("extra", "x"),), count("Reset", 1, 2),
        fails_bare(NO_KEYWORDS % "Reset")),
    # Counts of more than one digit.
    Row("d", SET, ("x",) * 11, (), count(SET, 2, 12)),
    Row("d", "Reset", ("x",) * 11, (), count("Reset", 1, 12),
        fails_bare(ONE_ARGUMENT % ("Reset", 12))),
    # Keyword names beyond ASCII: Latin-1, the BMP and beyond it.
    Row("d", SET, ("x",), (("v\u00e4rde", "y"),), unexpected(SET, "v\u00e4rde")),
    Row("d", SET, ("x",), (("\u0437\u043d\u0430\u0447", "y"),),
        unexpected(SET, "\u0437\u043d\u0430\u0447")),
    Row("cls", "RunDetection", ("d",), (("\U00020000x", "y"),),
        unexpected("RunDetection", "\U00020000x")),
    Row("d", "RunDetection", ("x",), (("args", "y"),),
        unexpected("RunDetection", "args")),
    Row("d", "RunDetection", (), (("self", "d"),),
        multiple("RunDetection", "self")),
    Row("cls", "RunDetection", ("d", "x"), (("self", "y"),),
        multiple("RunDetection", "self")),
    Row("cls", "RunDetection", (), (("self", "d"), ("other", "x")),
        unexpected("RunDetection", "other")),

    Row("new", "__init__", (), (("resource_filename", "x"), ("model_str", "y")),
        constructs("x", "y")),
    Row("new", "__init__", (), (("model_str", "y"), ("resource_filename", "x")),
        constructs("x", "y")),
    Row("new", "__init__", ("x",), (("model_str", "y"),), constructs("x", "y")),
    Row("cls", SET, (), (("self", "d"), ("sensitivity_str", "x")),
        Forwards(("KestrikDetect_SetSensitivity", ("d", "x")))),
    Row("cls", SET, (), (("sensitivity_str", "x"), ("self", "d")),
        Forwards(("KestrikDetect_SetSensitivity", ("d", "x")))),
    Row("d", "SetAudioGain", (), (("audio_gain", "x"),),
        Forwards(("KestrikDetect_SetAudioGain", ("d", "x")))),
    Row("cls", "Reset", (), (("self", "d"),),
        Forwards(("KestrikDetect_Reset", ("d",))),
        fails_bare(NO_KEYWORDS % "Reset")),
    Row("cls", "NumHotwords", (), (("self", "d"),),
        Forwards(("KestrikDetect_NumHotwords", ("d",))),
        fails_bare(NO_KEYWORDS % "NumHotwords")),
    Row("d", "SampleRate", (), (),
        Forwards(("KestrikDetect_SampleRate", ("d",)))),
    Row("cls", "GetSensitivity", ("x",), (),
        Forwards(("KestrikDetect_GetSensitivity", ("x",)))),
    Row("cls", "RunDetection", (), (("self", "d"),),
        Forwards(("KestrikDetect_RunDetection", ("d",)))),
    Row("d", "RunDetection", (), (),
        Forwards(("KestrikDetect_RunDetection", ("d",)))),
    Row("d", "RunDetection", ("x", "y"), (),
        Forwards(("KestrikDetect_RunDetection", ("d", "x", "y")))),
]


class Key(str):
    pass


KEY_KINDS = [
    ("names as written", lambda name: name),
    ("names built at run time", strings.equal_copy),
    ("str subclass names", Key),
]


def call_as_written(ctx, row, args, kwargs):
    """The row's call as Python source, as a caller would write it."""
    return eval(str(row), {"Detect": ctx.Detect, "d": ctx.d, "x": ctx.x,
                           "y": ctx.y})


def call_unpacking(ctx, row, args, kwargs):
    if row.target == "new":
        return ctx.Detect(*args, **kwargs)
    owner = ctx.d if row.target == "d" else ctx.Detect
    return getattr(owner, row.method)(*args, **kwargs)


def call_classic(ctx, row, args, kwargs):
    """The tuple-and-dict protocol, bypassing the fast path of the type."""
    m = ctx.Detect.__dict__[row.method]
    call = type(m).__call__
    if row.target == "new":
        obj = ctx.Detect.__new__(ctx.Detect)
        call(m, obj, *args, **kwargs)
        return obj
    if row.target == "d":
        args = (ctx.d,) + args
    return call(m, *args, **kwargs)


LITERAL_KEYS = KEY_KINDS[:1]

# (form, call, kinds of keyword names it is tried with)
CALL_FORMS = [("as written", call_as_written, LITERAL_KEYS),
              ("f(*args, **kwargs)", call_unpacking, KEY_KINDS),
              ("type(m).__call__", call_classic, KEY_KINDS)]


class Context(object):
    def __init__(self, env):
        self.Detect = env.Detect
        self.engine = env.engine
        self.d = env.Detect("res", "model")
        self.x = object()
        self.y = object()

    def value(self, symbol):
        return {"d": self.d, "x": self.x, "y": self.y}[symbol]


class BindingTable(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.ctx = Context(loaded.load())

    def test_table(self):
        for row in ROWS:
            for form, call, key_kinds in CALL_FORMS:
                for kind, make_key in key_kinds if row.kwargs else LITERAL_KEYS:
                    with self.subTest(call=str(row), form=form, keys=kind):
                        self.check(row, call, make_key)

    def check(self, row, call, make_key):
        ctx = self.ctx
        args = tuple(ctx.value(s) for s in row.args)
        kwargs = dict((make_key(k), ctx.value(s)) for k, s in row.kwargs)
        expected = row.expectation()
        ctx.engine.reset()
        if isinstance(expected, Fails):
            exc = raised(TypeError, lambda: call(ctx, row, args, kwargs))
            self.assertEqual(str(exc), expected.message)
            if expected.with_entry:
                self.assertEqual(tb.innermost(exc), method_entry(row.method))
                self.assertEqual(len(tb.module_entries(exc)), 1)
            else:
                self.assertEqual(tb.module_entries(exc), [])
            self.assertEqual(ctx.engine.calls, [])
        else:
            result = call(ctx, row, args, kwargs)
            self.assertEngineCalls(expected.calls, result)

    def assertEngineCalls(self, expected, result):
        ctx = self.ctx

        def resolve(symbol):
            if symbol == "new":
                return result
            if symbol == "handle":
                return result.this
            return ctx.value(symbol)

        recorded = ctx.engine.calls
        self.assertEqual([r[0] for r in recorded], [e[0] for e in expected])
        for (name, args, kwargs), (_, symbols) in zip(recorded, expected):
            self.assertEqual(len(args), len(symbols), name)
            for got, symbol in zip(args, symbols):
                self.assertIs(got, resolve(symbol), name)
            self.assertEqual(kwargs, {}, name)


class KeywordNames(unittest.TestCase):
    """Keyword names that are not strings, and renamed method objects."""

    @classmethod
    def setUpClass(cls):
        cls.ctx = Context(loaded.load())

    def setUp(self):
        self.ctx.engine.reset()

    def assertBindingError(self, exc, message, line_method):
        self.assertEqual(str(exc), message)
        if line_method is None:
            self.assertEqual(tb.module_entries(exc), [])
        else:
            self.assertEqual(tb.innermost(exc), method_entry(line_method))
        self.assertEqual(self.ctx.engine.calls, [])

    def test_non_string_name_in_tuple_and_dict_call(self):
        c = self.ctx
        m = c.Detect.__dict__[SET]
        message, with_entry = expect.NON_STRING_KEY_IN_DICT_CALL
        routes = [
            ("type(m).__call__", lambda: type(m).__call__(m, c.d, "s", **{1: c.x})),
            ("d.SetSensitivity", lambda: c.d.SetSensitivity("s", **{1: c.x})),
        ]
        for route, call in routes:
            with self.subTest(route=route):
                self.assertBindingError(raised(TypeError, call), message,
                                        SET if with_entry else None)

    @unittest.skipUnless(hasattr(_testcapi, "pyobject_vectorcall"),
                         "this interpreter has no vectorcall test hook")
    def test_non_string_name_in_array_call(self):
        c = self.ctx
        m = c.Detect.__dict__[SET]
        exc = raised(TypeError, lambda: _testcapi.pyobject_vectorcall(
            m, (c.d, "s", c.x), (1,)))
        self.assertBindingError(
            exc, "SetSensitivity() keywords must be strings", SET)

    def test_renaming_changes_neither_messages_nor_entries(self):
        c = self.ctx
        one_arg = ONE_ARGUMENT % ("Reset", 2)
        cases = [
            (SET, lambda: c.d.SetSensitivity(),
             "SetSensitivity() takes exactly 2 positional arguments (1 given)",
             SET),
            ("Reset", lambda: c.d.Reset(c.x),
             one_arg if expect.CLASSIC_ONE_ARG_BINDING
             else "Reset() takes exactly 1 positional argument (2 given)",
             None if expect.CLASSIC_ONE_ARG_BINDING else "Reset"),
        ]
        for name, call, message, line_method in cases:
            m = c.Detect.__dict__[name]
            self.addCleanup(setattr, m, "__qualname__", m.__qualname__)
            self.addCleanup(setattr, m, "__name__", m.__name__)
            m.__name__ = "Renamed"
            m.__qualname__ = "Other.Renamed"
            with self.subTest(method=name):
                self.assertBindingError(raised(TypeError, call), message,
                                        line_method)


if __name__ == "__main__":
    unittest.main()
