"""Method calls from several threads while the engine global changes under them.

Caller threads call every method while another thread deletes and rebinds
the module global that holds the engine and replaces engine functions, with
the interpreter switching threads as often as it can.  Every call must
either reach one of the engines with its own arguments or fail with the
documented NameError, and both must happen.  DETECT_THREAD_ITERATIONS sets
how many rounds of all methods each caller makes.
"""

import faulthandler
import sys
import threading
import time
import os
import unittest

from support import binding_model as model
from support import deliverable, loaded, tb

ITERATIONS = int(os.environ.get("DETECT_THREAD_ITERATIONS", "1000"))
CALLERS = 4

Token = model.Token


class Reached(object):
    """What an engine function returns: which engine, which function, what args."""

    def __init__(self, engine, function, args):
        self.engine = engine
        self.function = function
        self.args = args


def engine_functions(tag):
    def make(name):
        def engine_function(*args):
            return Reached(tag, name, args)
        return engine_function
    names = ["new_KestrikDetect", "KestrikDetect_swiginit"] + [
        method.engine_function for method in model.METHODS.values() if method.name != "__init__"]
    return dict((name, make(name)) for name in names)


class Namespace(object):
    """An engine that is not a module: any object with the attributes serves."""

    def __init__(self, functions):
        self.__dict__.update(functions)


class Mutator(threading.Thread):
    """Cycles the engine global through deleted, another object, the module
    with replaced functions, and the module as it was."""

    def __init__(self, module, engine, stop):
        threading.Thread.__init__(self, daemon=True)
        self.globals = module.__dict__
        self.engine = engine
        self.stop = stop
        self.own = engine_functions("module")
        self.other = Namespace(engine_functions("namespace"))
        self.replacements = engine_functions("replacement")

    def states(self):
        name = deliverable.NATIVE
        yield lambda: self.globals.pop(name, None)
        yield lambda: self.globals.__setitem__(name, self.other)
        yield lambda: self.set_functions(self.replacements)
        yield lambda: self.globals.__setitem__(name, self.engine)
        yield lambda: self.globals.pop(name, None)
        yield lambda: self.set_functions(self.own)
        yield lambda: self.globals.__setitem__(name, self.engine)

    def set_functions(self, functions):
        for name, function in functions.items():
            setattr(self.engine, name, function)

    def run(self):
        while not self.stop.is_set():
            for change in self.states():
                change()
                time.sleep(0)


class Caller(threading.Thread):
    def __init__(self, detect, instance, index):
        threading.Thread.__init__(self, daemon=True)
        self.detect = detect
        self.instance = instance
        self.index = index
        self.reached = 0
        self.missing = 0
        self.problems = []

    def calls(self):
        """(method, arguments after self, call) for every method."""
        d = self.instance
        for method in model.METHODS.values():
            count = 3 if method.variadic else len(method.params) - 1
            args = [Token("%s%d.%d" % (method.name, self.index, i)) for i in range(count)]
            yield method, args, getattr(d, method.name)

    def check_reached(self, method, args, result):
        if method.name == "__init__":
            return [] if result is None else ["__init__ returned %r" % (result,)]
        if not isinstance(result, Reached):
            return ["%s returned %r" % (method.name, result)]
        if result.function != method.engine_function:
            return ["%s reached %s" % (method.name, result.function)]
        if result.args[0] is not self.instance or any(
                a is not b for a, b in zip(result.args[1:], args)) or len(result.args) != len(args) + 1:
            return ["%s passed %r for %r" % (method.name, result.args, args)]
        return []

    def check_missing(self, method, error):
        wanted = ("name '%s' is not defined" % deliverable.NATIVE,
                  [tb.method_entry(method.name, method.body_line)])
        observed = (str(error), tb.module_entries(error))
        return [] if observed == wanted else ["%s raised %r" % (method.name, observed)]

    def run(self):
        calls = list(self.calls())
        for _ in range(ITERATIONS):
            for method, args, call in calls:
                try:
                    result = call(*args)
                except NameError as error:
                    self.missing += 1
                    self.problems += self.check_missing(method, error)
                except Exception as error:
                    self.problems.append("%s raised %r" % (method.name, error))
                else:
                    self.reached += 1
                    self.problems += self.check_reached(method, args, result)
                if len(self.problems) > 5:
                    return


def setUpModule():
    faulthandler.enable()


class ThreadsTest(unittest.TestCase):
    def setUp(self):
        self.loaded = loaded.load()
        engine = self.loaded.engine
        saved = dict((name, getattr(engine, name)) for name in engine_functions("module"))
        self.addCleanup(lambda: [setattr(engine, n, f) for n, f in saved.items()])
        globals_ = self.loaded.module.__dict__
        self.addCleanup(globals_.__setitem__, deliverable.NATIVE, engine)
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)
        self.addCleanup(sys.setswitchinterval, interval)

    def test_calls_see_the_engine_or_its_absence(self):
        detect = self.loaded.Detect
        instance = detect("resource", "model")
        stop = threading.Event()
        mutator = Mutator(self.loaded.module, self.loaded.engine, stop)
        mutator.set_functions(mutator.own)
        callers = [Caller(detect, instance, index) for index in range(CALLERS)]
        mutator.start()
        for caller in callers:
            caller.start()
        for caller in callers:
            caller.join()
        stop.set()
        mutator.join()
        problems = [problem for caller in callers for problem in caller.problems]
        self.assertEqual(problems[:10], [])
        self.assertGreater(sum(caller.reached for caller in callers), 0,
                           "no call reached an engine")
        self.assertGreater(sum(caller.missing for caller in callers), 0,
                           "no call met the deleted engine global")


if __name__ == "__main__":
    unittest.main()
