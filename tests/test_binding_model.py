"""Randomly shaped calls of every method, checked against the binding model.

Each generated call is made on the real module and its outcome (exception
type, message, the module's traceback entry, what reached the engine and
what came back) is compared with what `support.binding_model` predicts.
DETECT_BINDING_CALLS sets the number of calls, DETECT_BINDING_SEED the seed
(printed with every mismatch so that a failure can be replayed).
"""

import os
import random
import unittest

from support import binding_model as model
from support import deliverable, loaded, strings, tb
from support.calls import same_calls

# The method table's parser of the build, which writes the type stubs from it
# (build/ is on sys.path through support.deliverable).
import write_stub  # noqa: E402

METHOD_TABLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                            "src", "method_table.hpp")

try:
    from _testcapi import pyobject_vectorcall
except ImportError:
    pyobject_vectorcall = None

CALLS = int(os.environ.get("DETECT_BINDING_CALLS", "10000"))
SEED = int(os.environ.get("DETECT_BINDING_SEED", random.SystemRandom().randrange(1 << 32)))
MISMATCHES_SHOWN = 5


class KeywordName(str):
    """A keyword name that is a str subclass rather than a str."""

    def __repr__(self):
        return "KeywordName(%s)" % str.__repr__(self)


WRONG_NAMES = ("value", "args", "Self", "selff", "", "model", "\u00df", "sensitivity_str",
               "resource_filename", "audio_gain")
NON_STRING_NAMES = (7, None, b"self", ("self",), 2.5)
# How a keyword name is chosen, weighted by repetition; "right" names a
# parameter of the method, written in code.  Names repeat within one call
# only in the array form: a dict holds each key once.
NAME_KINDS = ("right",) * 3 + ("built at run time", "str subclass") * 2 + (
    "wrong", "wrong", "repeated", "not a string")
KEYWORD_COUNTS = (0, 0, 0, 1, 1, 2, 2, 3, 4)


class CallShape(object):
    """One generated call: which method, how it is reached, what it passes."""

    def __init__(self, method, via, route, positional, pairs, empty_names_as_tuple):
        self.method = method
        self.via = via
        self.route = route
        self.positional = positional  # instance (or new object) first where there is one
        self.pairs = pairs            # keyword (name, value) pairs as written by the caller
        self.empty_names_as_tuple = empty_names_as_tuple

    def keywords(self):
        """The keyword pairs as the method object sees them."""
        if self.route == model.VECTORCALL:
            return list(self.pairs)
        return list(self.as_dict().items())

    def as_dict(self):
        result = {}
        for name, value in self.pairs:
            result[name] = value
        return result

    def describe(self):
        names = ", ".join("%r=%r" % pair for pair in self.pairs)
        return "%s via %s by %s: positional %r, keywords [%s]" % (
            self.method.name, self.via, self.route, self.positional, names)


class Generator(object):
    def __init__(self, rng, instance, routes):
        self.rng = rng
        self.instance = instance
        self.routes = routes
        self.counter = 0

    def token(self):
        self.counter += 1
        return model.Token("t%d" % self.counter)

    def keyword_name(self, method, earlier):
        rng = self.rng
        kind = rng.choice(NAME_KINDS)
        if kind == "repeated" and earlier:
            return rng.choice(earlier)
        name = rng.choice(method.params)
        if kind == "built at run time":
            return strings.equal_copy(name)
        if kind == "str subclass":
            return KeywordName(name)
        if kind == "wrong":
            return rng.choice(WRONG_NAMES)
        if kind == "not a string":
            return rng.choice(NON_STRING_NAMES)
        return name

    def positional_count(self, method, via):
        # Half the calls stay within the parameter list, so that keywords
        # get to fill the rest; the others range over 0 to 5.
        if self.rng.random() < 0.5:
            room = len(method.params) - (0 if via == "class" else 1)
            return self.rng.randint(0, max(room, 0))
        return self.rng.randint(0, 5)

    def shape(self):
        rng = self.rng
        method = rng.choice(list(model.METHODS.values()))
        vias = ["class", "instance"] + (["construct"] if method.name == "__init__" else [])
        via = rng.choice(vias)
        route = model.CALL if via == "construct" else rng.choice(self.routes)
        positional = [self.token() for _ in range(self.positional_count(method, via))]
        if via == "instance":
            positional.insert(0, self.instance)
        elif via == "construct":
            positional.insert(0, NEW_OBJECT)
        elif positional and rng.random() < 0.5:
            positional[0] = self.instance
        names = []
        for _ in range(rng.choice(KEYWORD_COUNTS)):
            names.append(self.keyword_name(method, names if route == model.VECTORCALL else ()))
        pairs = [(name, self.token()) for name in names]
        return CallShape(method, via, route, positional, pairs, rng.random() < 0.5)


NEW_OBJECT = model.Token("<new Detect>")


def make_call(shape, detect, instance):
    """Perform the call; return (the proxy a construction made or None, result)."""
    method_object = detect.__dict__[shape.method.name]
    if shape.via == "construct":
        made = detect(*shape.positional[1:], **shape.as_dict())
        return made, made
    if shape.via == "instance":
        target = getattr(instance, shape.method.name)
        given = shape.positional[1:]
    else:
        target = method_object
        given = shape.positional
    if shape.route == model.CALL:
        return None, target(*given, **shape.as_dict())
    if shape.route == model.SLOT_CALL:
        return None, type(method_object).__call__(
            method_object, *shape.positional, **shape.as_dict())
    names = tuple(name for name, _ in shape.pairs)
    values = tuple(value for _, value in shape.pairs)
    # No keywords reach vectorcall either as no names tuple or as an empty one.
    kwnames = names if names or shape.empty_names_as_tuple else None
    return None, pyobject_vectorcall(target, tuple(given) + values, kwnames)


def observe(shape, loaded_module, instance):
    """What really happened: ("raised", type, message, entries) or ("returned", ...)."""
    engine = loaded_module.engine
    engine.reset()
    try:
        made, result = make_call(shape, loaded_module.Detect, instance)
    except Exception as error:
        entries = [tuple(entry) for entry in tb.entries(error)]
        mine = [entry for entry in entries if entry[0] == deliverable.SOURCE_FILE]
        innermost = entries[-1] if mine else None
        return ("raised", type(error).__name__, str(error), mine, innermost), None
    calls = [(name, args, kwargs) for name, args, kwargs in engine.calls]
    return ("returned", calls, result), made


def compare(shape, observed, made, engine, handles):
    """None when the observation matches the model, else a text saying how not."""
    predicted = model.expect(shape.method, shape.route, shape.positional, shape.keywords(),
                             deliverable.FASTCALL)
    if not predicted.ok:
        entries = [tb.method_entry(shape.method.name, predicted.line)] if predicted.line else []
        wanted = ("raised", "TypeError", predicted.message, entries,
                  entries[0] if entries else None)
        return None if observed == wanted else "expected %r\n  observed %r" % (wanted, observed)
    if observed[0] != "returned":
        return "expected binding to succeed with %r\n  observed %r" % (predicted, observed)
    _, calls, result = observed
    values = [made if value is NEW_OBJECT else value for value in predicted.values]
    if shape.method.name == "__init__":
        wanted = [("new_KestrikDetect", tuple(values[1:])),
                  ("KestrikDetect_swiginit", (values[0], handles[-1] if handles else None))]
        wanted_result = made if shape.via == "construct" else None
    else:
        wanted = [(shape.method.engine_function, tuple(values) + predicted.extra)]
        wanted_result = engine.last_result
    if not same_calls(wanted, calls):
        return "expected engine calls %r\n  observed %r" % (wanted, calls)
    if result is not wanted_result:
        return "expected result %r\n  observed %r" % (wanted_result, result)
    return None


class GeneratedCallsTest(unittest.TestCase):
    def setUp(self):
        self.loaded = loaded.load()
        self.instance = self.loaded.Detect("resource", "model")
        # Remember each engine handle so that swiginit's second argument can be
        # checked against the handle that new_KestrikDetect made.
        engine = self.loaded.engine
        original = engine.new_KestrikDetect
        self.handles = []

        def new_remembering_handle(*args):
            handle = original(*args)
            self.handles.append(handle)
            return handle

        engine.new_KestrikDetect = new_remembering_handle
        self.addCleanup(setattr, engine, "new_KestrikDetect", original)

    def routes(self):
        routes = [model.CALL, model.SLOT_CALL]
        if deliverable.FASTCALL and pyobject_vectorcall is not None:
            routes.append(model.VECTORCALL)
        return routes

    def test_generated_calls_follow_the_binding_rules(self):
        generator = Generator(random.Random(SEED), self.instance, self.routes())
        mismatches = []
        for index in range(CALLS):
            shape = generator.shape()
            del self.handles[:]
            observed, made = observe(shape, self.loaded, self.instance)
            problem = compare(shape, observed, made, self.loaded.engine, self.handles)
            if problem:
                mismatches.append("call %d: %s\n  %s" % (index, shape.describe(), problem))
                if len(mismatches) == MISMATCHES_SHOWN:
                    break
        if mismatches:
            self.fail("seed %d (DETECT_BINDING_SEED), %d calls:\n%s"
                      % (SEED, CALLS, "\n".join(mismatches)))


class ModelMatchesTableTest(unittest.TestCase):
    """The model's methods are written out independently of the module's
    method table: the two name the same methods, in the same order, with the
    same parameters, and gather further positional arguments in the same
    methods."""

    def test_model_methods_are_the_method_table_rows(self):
        rows = [(name, tuple(params), variadic is not None)
                for name, params, variadic in write_stub.read_rows(METHOD_TABLE)]
        expected = [(m.name, m.params, m.variadic) for m in model.METHODS.values()]
        self.assertEqual(rows, expected)


if __name__ == "__main__":
    unittest.main()
