"""Reference counts and memory over many repetitions of every operation
that can fail: the methods' calls, and the create and exec steps of the
import.

Method calls: each case (a successful call, a binding failure, an engine
global or function that is missing, not callable or raising; through the
class or through an instance, in the array form or the classic form) is
repeated DETECT_REFCOUNT_REPEAT times after a warm-up.  Every object the
call touches (arguments, keyword names and values, the result, the proxy,
the method object, the engine module and its functions, the module
globals) must keep its reference count, None and the interned names theirs
within less than a reference per two calls (the interpreter's caches take
and drop a few of those), and the traced memory may not grow by more than a
small fixed allowance for the interpreter's own caches.

Failed imports run in a fresh interpreter (this file is also the child
program: `python test_refcounts.py <request>`): each failure site of the
create and exec steps, and each allocation of either step made to fail
alone in turn (`_testcapi.set_nomemory`), repeated after a warm-up
(`support.leaks`: counts, memory blocks, module objects).  Parameters: the
runs in each measured window, DETECT_REFCOUNT_IMPORT_REPEAT for a failure
site and DETECT_REFCOUNT_FAULT_REPEAT for a failing allocation.

From Python 3.12 on None and interned names are immortal and keep their
counts whatever happens, so they are not counted there; everything else
still is.
"""

import builtins
import json
import os
import shutil
import sys
import tempfile
import tracemalloc
import types
import unittest

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)

from support import binding_model as model  # noqa: E402
from support import deliverable, faults, import_steps, leaks, loaded, package, process, strings  # noqa: E402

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

IMPORT_REPEAT = int(os.environ.get("DETECT_REFCOUNT_IMPORT_REPEAT", "50"))
FAULT_REPEAT = int(os.environ.get("DETECT_REFCOUNT_FAULT_REPEAT", "20"))
# The first few hundred failed imports of a process still fill the
# interpreter's free lists (a few blocks each); after them a window of runs
# moves the counts by a few at most, far below one per run.
IMPORT_WARMUP = 1000
FAULT_WARMUP = 300
SWEEP_PROCESS_WARMUP = 1100
CHILD_TIMEOUT = 600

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
        # Counted apart: None and the interned names, which the interpreter's
        # own caches also take and drop references to now and then.
        self.shared = leaks.counted([None] + every_name())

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
    for name in engine_functions(method):
        for label, value, error in (("missing", Absent, AttributeError),
                                    ("not callable", Token("not callable"), TypeError),
                                    ("raising", raising(name), RuntimeError)):
            made.append(Case("%s %s %s" % (method.name, name, label), lambda: bound(*values),
                             error, common,
                             setup=lambda name=name, value=value: changes((env.engine, name, value))))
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



def engine_functions(method):
    """The engine functions a method calls, in the order it fetches them."""
    if method.name == "__init__":
        return ["KestrikDetect_swiginit", "new_KestrikDetect"]
    return [method.engine_function]


def raising(name):
    def engine_function(*args):
        raise RuntimeError(name + " failed")
    return engine_function


class RefcountTest(unittest.TestCase):
    def setUp(self):
        self.env = Environment(self)
        # Left running: stopping it leaks its own records under some versions.
        tracemalloc.start()

    def measure(self, case):
        """(counts before, counts after, bytes grown) over REPEAT calls."""
        restore = case.setup() if case.setup else None
        # Held many times over: a reference released once too often per call
        # shows as a changed count instead of a crash.
        held = [list(case.tracked + case.shared) for _ in range(2 * (WARMUP + REPEAT) + 10)]
        try:
            for _ in range(WARMUP):
                case.run()
            before = leaks.counts(case.tracked)
            shared_before = leaks.counts(case.shared)
            memory_before = tracemalloc.get_traced_memory()[0]
            for _ in range(REPEAT):
                case.run()
            after = leaks.counts(case.tracked)
            shared_after = leaks.counts(case.shared)
            grown = tracemalloc.get_traced_memory()[0] - memory_before
        finally:
            if restore:
                restore()
        # A leak or an over-release of one per call moves a shared count by
        # REPEAT; the caches move it by a few at most.
        case.shared_changed = ["%r: %d -> %d" % (obj, b, a)
                               for obj, b, a in zip(case.shared, shared_before, shared_after)
                               if abs(a - b) >= REPEAT / 2]
        leaks.release(held, before != after or case.shared_changed)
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
                    self.assertEqual(case.shared_changed, [], "reference counts changed over %d "
                                     "calls" % REPEAT)


# --------------------------------------------------------------------------
# Failed imports, in a child interpreter.
# --------------------------------------------------------------------------

class SpecFailingAt(object):
    """Reads like `spec`, but reading `attribute` in the create step raises
    LookupError.  The interpreter reads `name` and `origin` itself before
    the create step, which reads `name` and then `loader` first: only a read
    after `loader`, since `name` was last read, fails (a failing `loader`
    fails always)."""

    def __init__(self, spec, attribute):
        self._spec = spec
        self._attribute = attribute
        self._loader_read = False

    def __getattribute__(self, name):
        get = object.__getattribute__
        if name.startswith("_"):
            return get(self, name)
        if name == "name":
            self._loader_read = False
        elif name == "loader":
            self._loader_read = True
        if name == self._attribute and self._loader_read:
            raise LookupError("spec." + name)
        return getattr(self._spec, name)


def hiding_package(error):
    """A module class whose instances raise `error` when the engine
    attribute is read, but for the import system's own presence check."""
    native = deliverable.NATIVE

    class HidingPackage(types.ModuleType):
        def __getattribute__(self, name):
            if name == native and sys._getframe(1).f_code.co_name != "_handle_fromlist":
                raise error("the package hides " + name)
            return types.ModuleType.__getattribute__(self, name)

    return HidingPackage


def changes(*steps):
    """Apply (owner, name, value) changes, `Absent` deleting; return what
    puts them back."""
    undo = []
    for owner, name, value in steps:
        get, put, drop = ((owner.get, owner.__setitem__, owner.pop) if isinstance(owner, dict) else
                          (lambda n, d=None, o=owner: getattr(o, n, d),
                           lambda n, v, o=owner: setattr(o, n, v),
                           lambda n, d=None, o=owner: o.__dict__.pop(n, d)))
        old = get(name, Absent)
        undo.append((put, drop, name, old))
        if value is Absent:
            drop(name, None)
        else:
            put(name, value)

    def restore():
        for put, drop, name, old in reversed(undo):
            if old is Absent:
                drop(name, None)
            else:
                put(name, old)
    return restore


class Absent(object):
    """Marks a name that is removed, or was not there."""


class FailingSetName(object):
    def __set_name__(self, owner, name):
        raise LookupError("__set_name__ of " + name)


def import_failure_sites(steps):
    """(label, step, spec, what sets the failure up) for each failure site
    of the create and exec steps that the running interpreter can reach;
    the set-up returns what undoes it."""
    pkg, engine, native = steps.package, steps.engine, deliverable.NATIVE
    engine_name = import_steps.ENGINE_NAME

    def hidden(error, in_sys_modules):
        def arrange():
            undo = changes((sys.modules, engine_name, in_sys_modules))
            pkg.__class__ = hiding_package(error)

            def restore():
                pkg.__class__ = types.ModuleType
                undo()
            return restore
        return arrange

    def engine_changed(name, value):
        return lambda: changes((engine, name, value))

    sites = [("create: spec.%s read fails" % attribute, "create",
              SpecFailingAt(steps.spec, attribute), None)
             for attribute in ("loader", "origin", "parent", "submodule_search_locations")]
    sites += [
        ("exec: relative import refused", "exec", None,
         lambda: changes((pkg, native, Absent), (sys.modules, engine_name, None))),
        ("exec: package without the engine attribute", "exec", None,
         hidden(AttributeError, Absent)),
        ("exec: None in sys.modules for the engine", "exec", None,
         hidden(AttributeError, None)),
        ("exec: package read failing otherwise", "exec", None, hidden(LookupError, engine)),
        ("exec: engine without delete_KestrikDetect", "exec", None,
         engine_changed("delete_KestrikDetect", Absent)),
        ("exec: class creation failing", "exec", None,
         engine_changed("delete_KestrikDetect", FailingSetName())),
        ("exec: engine without KestrikDetect_swigregister", "exec", None,
         engine_changed("KestrikDetect_swigregister", Absent)),
        ("exec: KestrikDetect_swigregister not callable", "exec", None,
         engine_changed("KestrikDetect_swigregister", Token("not callable"))),
        ("exec: KestrikDetect_swigregister raising", "exec", None,
         engine_changed("KestrikDetect_swigregister", raising("KestrikDetect_swigregister"))),
    ]
    return sites


def every_name():
    """The texts of the names the module makes, interned as it interns them."""
    texts = ["Detect", deliverable.MODULE, deliverable.NATIVE, "", "__module__", "__qualname__",
             "__swig_destroy__", "__test__", "new_KestrikDetect", "delete_KestrikDetect",
             "KestrikDetect_swiginit", "KestrikDetect_swigregister", "args"]
    for method in model.METHODS.values():
        texts += [method.name, "Detect." + method.name] + list(method.params)
        if method.name != "__init__":
            texts.append(method.engine_function)
    return [sys.intern(text) for text in sorted(set(texts))]


def import_tracked(steps, spec):
    """What a create or exec step touches."""
    engine = steps.engine
    functions = [value for name, value in sorted(vars(engine).items())
                 if name.startswith(("KestrikDetect_", "new_", "delete_"))]
    given = [spec] if spec is not None else []
    return leaks.counted(given + [steps.spec, steps.spec.loader, steps.spec.origin, steps.spec.parent,
                                  steps.package, engine, builtins, sys.modules, None]
                         + functions + every_name())


class ImportSucceeded(Exception):
    """An import that was to fail ran to its end."""


def failing_step(steps, step, spec=None, arm=None):
    """One create or exec step that must fail, with `arm` (a faults.Armed)
    around that step alone; the failed module is dropped as the import
    system drops it."""
    def call(operation):
        if arm is None:
            try:
                operation()
            except Exception:
                return False, False
            return True, True
        returned, outcome, untouched = arm.run(operation)
        if isinstance(outcome, BaseException):
            # From 3.12 on, when no MemoryError can be made the interpreter
            # raises one made in advance, and each raise adds to its
            # traceback: left there, the entries (and the frames, with the
            # modules they hold) would pile up from run to run.
            outcome.__traceback__ = None
        return returned, untouched

    def run():
        if step == "create":
            returned, untouched = call(lambda: steps.create(spec))
            if returned and untouched:
                raise ImportSucceeded(True)
            return
        module = steps.prepared_module()
        try:
            returned, untouched = call(lambda: _imp_exec(module))
        finally:
            sys.modules.pop(import_steps.MODULE_NAME, None)
        if returned:
            raise ImportSucceeded(untouched)
    return run


def _imp_exec(module):
    import _imp
    _imp.exec_dynamic(module)


def run_failure_sites(request):
    steps = import_steps.Steps()
    problems = []
    for label, step, spec, arrange in import_failure_sites(steps):
        restore = arrange() if arrange else None
        try:
            found = leaks.measure(failing_step(steps, step, spec), import_tracked(steps, spec),
                                  IMPORT_REPEAT, IMPORT_WARMUP)
        except ImportSucceeded:
            found = ["the import succeeded"]
        finally:
            if restore:
                restore()
        problems += ["%s: %s" % (label, text) for text in found]
    return {"problems": problems}


def run_fault_sweep(request):
    """Every allocation of one step failing in turn, from request["start"]
    on, until the step succeeds: after a successful exec step the module is
    initialised for good, so the parent goes on in a new child."""
    steps = import_steps.Steps()
    step = request["step"]
    problems = []
    tracked = import_tracked(steps, steps.spec)
    # The warm-up of the process: failed imports with nothing armed, past
    # the call count at which Python 3.8 to 3.10 give a function's code its
    # inline cache (1024), since the interpreter frees that cache twice when
    # its allocation fails.
    restore = changes((steps.engine, "delete_KestrikDetect", Absent))
    leaks.measure(failing_step(steps, step, SpecFailingAt(steps.spec, "loader")) if step == "create"
                  else failing_step(steps, step), [], 1, SWEEP_PROCESS_WARMUP)
    restore()
    k = request["start"]
    while True:
        run = failing_step(steps, step, arm=faults.Armed(k, True))
        try:
            found = leaks.measure(run, tracked, FAULT_REPEAT, FAULT_WARMUP)
        except ImportSucceeded as succeeded:
            untouched = succeeded.args[0]
            return {"problems": problems, "next": None if untouched else k + 1, "reached": k}
        problems += ["%s step, allocation %d failing: %s" % (step, k, text) for text in found]
        k += 1


def import_child_main(argv):
    import faulthandler
    faulthandler.enable()
    request = json.loads(argv[1])
    sys.path.insert(0, request["root"])
    run = run_failure_sites if request["what"] == "sites" else run_fault_sweep
    sys.stdout.write("\n" + json.dumps(run(request)) + "\n")
    sys.stdout.flush()


class ImportFailureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="detect-refcounts-")
        package.make_package(cls.root, name=import_steps.PACKAGE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, True)

    def child(self, **request):
        request["root"] = self.root
        command = [sys.executable, "-S", os.path.abspath(__file__), json.dumps(request)]
        returncode, stdout, stderr = process.run(command, process.child_environment(), CHILD_TIMEOUT)
        lines = [line for line in stdout.splitlines() if line.strip()]
        if returncode != 0 or not lines:
            # A child that found an over-release reports it and may then end
            # in a crash, when the references it kept are let go at exit.
            self.fail("child %r exited with %s\nstdout:\n%s\nstderr:\n%s"
                      % (request, returncode, stdout[-4000:], stderr[-4000:]))
        return json.loads(lines[-1])

    def test_every_failure_site_releases_what_it_takes(self):
        self.assertEqual(self.child(what="sites")["problems"], [])

    def test_every_failing_allocation_releases_what_it_takes(self):
        for step in ("create", "exec"):
            with self.subTest(step=step):
                start, problems = 0, []
                while start is not None:
                    result = self.child(what="faults", step=step, start=start)
                    problems += result["problems"]
                    start = result["next"]
                self.maxDiff = None; self.assertEqual(problems[:20], [])
                # The sweep made allocations fail before the step succeeded.
                self.assertGreater(result["reached"], 0)


if __name__ == "__main__" and len(sys.argv) == 2 and sys.argv[1].startswith("{"):
    import_child_main(sys.argv)
elif __name__ == "__main__":
    unittest.main()
