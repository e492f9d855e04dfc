"""Reference counts and traced memory over many calls of every method.

Each case (a successful call or a failing one, through the class or through
an instance, in the array form or the classic form) is repeated
DETECT_REFCOUNT_REPEAT times after a warm-up.  Every object the call
touches (arguments, keyword names and values, the result, the proxy, the
method object, the engine module and its functions, the module globals)
must keep its reference count, and the traced memory may not grow by more
than a small fixed allowance for the interpreter's own caches.
"""

import builtins
import gc
import os
import sys
import tracemalloc
import unittest

from support import binding_model as model
from support import deliverable, loaded, strings

try:
    from _testcapi import pyobject_vectorcall
except ImportError:
    pyobject_vectorcall = None

REPEAT = int(os.environ.get("DETECT_REFCOUNT_REPEAT", "300"))
WARMUP = 20
# Bytes the interpreter may keep after the warm-up (free lists, caches); a
# leak of one object per call exceeds it many times over at the default
# repetition count.
SLACK = 4096

Token = model.Token


class StubEngine(object):
    """Engine functions that keep nothing and return fixed objects, so that
    any reference a call gains or loses shows in the counts."""

    def __init__(self, engine):
        self.engine = engine
        self.results = {}
        self.functions = {}
        self.saved = {}
        for name in ["new_KestrikDetect", "KestrikDetect_swiginit"] + [
                method.engine_function for method in model.METHODS.values()
                if method.name != "__init__"]:
            self.results[name] = Token("result of " + name)
            self.functions[name] = self.returning(self.results[name])

    @staticmethod
    def returning(result):
        def engine_function(*args):
            return result
        return engine_function

    def install(self):
        for name, function in self.functions.items():
            self.saved[name] = getattr(self.engine, name)
            setattr(self.engine, name, function)

    def uninstall(self):
        for name, function in self.saved.items():
            setattr(self.engine, name, function)


class Case(object):
    def __init__(self, label, call, expected, tracked, setup=None):
        self.label = label
        self.call = call
        self.expected = expected  # exception class, or None for success
        self.tracked = tracked
        self.setup = setup

    def run(self):
        if self.expected is None:
            self.call()
            return
        try:
            self.call()
        except self.expected:
            return
        raise AssertionError("%s did not raise %s" % (self.label, self.expected.__name__))


def method_cases(env, method):
    """The cases of one method: successes, binding failures, body failures."""
    detect, d, stub = env.Detect, env.instance, env.stub
    m = detect.__dict__[method.name]
    slot_call = type(m).__call__
    values = [Token("%s.%s" % (method.name, p)) for p in method.params[1:]]
    if method.variadic:
        values = [Token("block%d" % i) for i in range(3)]
    extra = Token("extra")
    stray = Token("stray")
    names = [strings.equal_copy(p) for p in method.params]
    by_keyword = dict(zip(names, [d] + values))
    with_stray = dict(by_keyword, **{strings.equal_copy("bogus"): stray})
    non_string = {1: stray}
    bound = getattr(d, method.name)
    common = [d, m, detect, env.engine, env.module.__dict__, builtins, extra, stray,
              by_keyword, with_stray, non_string] + values + names
    result = stub.results.get(method.engine_function)
    if result is not None:
        common.append(result)
    if method.name == "__init__":
        common += [stub.results["new_KestrikDetect"], stub.results["KestrikDetect_swiginit"]]
    common += list(stub.functions.values())

    one_parameter_classic = method.one_parameter and not deliverable.FASTCALL
    keyword_error = TypeError if one_parameter_classic else None
    cases = [
        ("instance call", lambda: bound(*values), None),
        ("class call", lambda: m(d, *values), None),
        ("classic form", lambda: slot_call(m, d, *values), None),
        ("keywords, array form", lambda: m(**by_keyword), keyword_error),
        ("keywords, classic form", lambda: slot_call(m, **by_keyword), keyword_error),
        ("too many, instance", lambda: bound(*(values + [extra])), None if method.variadic
         else TypeError),
        ("too many, classic form", lambda: slot_call(m, d, *(values + [extra])),
         None if method.variadic else TypeError),
        ("none, class", lambda: m(), TypeError),
        ("unexpected keyword, array form", lambda: m(**with_stray), TypeError),
        ("unexpected keyword, classic form", lambda: slot_call(m, **with_stray), TypeError),
        ("multiple values, instance", lambda: bound(*values, **{names[0]: d}), TypeError),
        ("non-string key, classic form", lambda: slot_call(m, d, *values, **non_string),
         TypeError),
    ]
    if pyobject_vectorcall is not None and deliverable.FASTCALL:
        cases.append(("non-string key, array form",
                      lambda: pyobject_vectorcall(m, tuple([d] + values + [stray]), (1,)),
                      TypeError))
    made = [Case("%s %s" % (method.name, label), call, expected, common)
            for label, call, expected in cases]
    made.append(Case("%s engine global missing" % method.name, lambda: bound(*values),
                     NameError, common, setup=env.without_engine_global))
    made.append(Case("%s engine function raising" % method.name, lambda: bound(*values),
                     RuntimeError, common, setup=lambda: env.raising(method)))
    if method.name == "__init__":
        made.append(Case("__init__ construction", lambda: detect(*values), None, common))
    return made


class Environment(object):
    def __init__(self, test):
        self.test = test
        self.loaded = loaded.load()
        self.module = self.loaded.module
        self.engine = self.loaded.engine
        self.Detect = self.loaded.Detect
        self.instance = self.Detect("resource", "model")
        self.stub = StubEngine(self.engine)
        self.stub.install()
        test.addCleanup(self.stub.uninstall)

    def without_engine_global(self):
        globals_ = self.module.__dict__
        engine = globals_.pop(deliverable.NATIVE)
        return lambda: globals_.__setitem__(deliverable.NATIVE, engine)

    def raising(self, method):
        name = "new_KestrikDetect" if method.name == "__init__" else method.engine_function
        def failing(*args):
            raise RuntimeError(name + " failed")

        setattr(self.engine, name, failing)
        return lambda: setattr(self.engine, name, self.stub.functions[name])


def counts(objects):
    gc.collect()
    return [sys.getrefcount(obj) for obj in objects]


class RefcountTest(unittest.TestCase):
    def setUp(self):
        self.env = Environment(self)
        # Left running: stopping it leaks its own records under some versions.
        tracemalloc.start()

    def measure(self, case):
        """(counts before, counts after, bytes grown) over REPEAT calls."""
        restore = case.setup() if case.setup else None
        try:
            for _ in range(WARMUP):
                case.run()
            before = counts(case.tracked)
            memory_before = tracemalloc.get_traced_memory()[0]
            for _ in range(REPEAT):
                case.run()
            after = counts(case.tracked)
            grown = tracemalloc.get_traced_memory()[0] - memory_before
        finally:
            if restore:
                restore()
        return before, after, grown

    def test_every_method_releases_what_it_takes(self):
        for method in model.METHODS.values():
            for case in method_cases(self.env, method):
                with self.subTest(case=case.label):
                    before, after, grown = self.measure(case)
                    changed = ["%r: %d -> %d" % (obj, b, a)
                               for obj, b, a in zip(case.tracked, before, after) if a != b]
                    self.assertEqual(changed, [], "reference counts changed over %d calls"
                                     % REPEAT)
                    self.assertLessEqual(grown, SLACK, "traced memory grew by %d bytes over "
                                         "%d calls" % (grown, REPEAT))


if __name__ == "__main__":
    unittest.main()
