"""Failed allocations during the import and during method calls.

`_testcapi.set_nomemory(start, stop)` makes allocations fail: every one from
the k-th on (stop 0), or the k-th alone (stop k+1).  For every k from 0 until
the operation runs to its end without meeting the fault, a fresh interpreter
arms the fault just before the operation (`_imp.create_dynamic`,
`_imp.exec_dynamic`, or one method call) and lifts it just after.  The
outcome must be success or an exception (MemoryError, or the operation's own
documented error), never a crash, a fatal error or a SystemError, and once
the fault is lifted the module must behave as documented.

This file is also the child program: `python test_nomemory.py <request>`.

Parameters: DETECT_NOMEMORY_MAX_K (largest k tried; 0, the default, sweeps
until the operation runs untouched), DETECT_NOMEMORY_SINGLE (0 skips the
one-failure style), DETECT_NOMEMORY_JOBS (processes at a time).
"""

import functools
import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)

from support import binding_model as model  # noqa: E402
from support import deliverable, expect, faults, import_steps, package, process, tb  # noqa: E402
from support.calls import same_calls  # noqa: E402

MAX_K = int(os.environ.get("DETECT_NOMEMORY_MAX_K", "0"))
SINGLE = os.environ.get("DETECT_NOMEMORY_SINGLE", "1") != "0"
JOBS = int(os.environ.get("DETECT_NOMEMORY_JOBS", str(min(4, os.cpu_count() or 1))))
# A sweep that has not met an untouched run by here is itself broken.
CEILING = 100000
CHILD_TIMEOUT = 120
PACKAGE = import_steps.PACKAGE
MODULE_NAME = import_steps.MODULE_NAME
ENGINE_NAME = import_steps.ENGINE_NAME


# --------------------------------------------------------------------------
# Child side: one interpreter per request.
# --------------------------------------------------------------------------

Token = model.Token
# Stand for the proxy that a construction makes, before it exists, and for
# the handle that the stand-in engine's new_KestrikDetect makes.
NEW_INSTANCE = Token("<new Detect>")
HANDLE = Token("<engine handle>")


def documented_failure(error):
    return (type(error).__name__, str(error), tb.module_entries(error))


# The failing engine function: a C function that raises TypeError for the
# arguments of every method.  A raising Python function would bring in the
# interpreter's own failure paths, which can turn a traceback that cannot be
# allocated into a SystemError before the module sees the result.
FAILING_ENGINE_FUNCTION = isinstance


def interpreter_damaged_engine_error(observed, wanted):
    """Before 3.11 the interpreter's PyErr_Format raises its exception with
    no message when the message cannot be made: a fault inside the engine
    function's own error path makes the engine's TypeError arrive empty,
    with the module's entry as documented."""
    kind, message, entries = observed
    return (sys.version_info < (3, 11) and kind == wanted[0] and message == ""
            and entries == wanted[2])


def engine_error(args):
    try:
        FAILING_ENGINE_FUNCTION(*args)
    except TypeError as error:
        return type(error).__name__, str(error)
    raise AssertionError("%r did not raise for %r" % (FAILING_ENGINE_FUNCTION, args))


class MethodCase(object):
    """One call of one method: how to make it and what it must give."""

    def __init__(self, method, kind, env):
        self.method = method
        self.kind = kind
        self.name = "%s:%s" % (method.name, kind)
        self.env = env
        self.restore = []

    # -- the call and what the binding rules make of it --
    def shape(self):
        """(positional arguments as the method sees them, keywords, route, call)."""
        env, method = self.env, self.method
        target = env.Detect.__dict__[method.name]
        d = env.instance
        values = [Token("%s%d" % (method.name, i)) for i in range(len(method.params) - 1)]
        if method.variadic:
            values = [Token("block%d" % i) for i in range(3)]
        if self.kind in ("ok", "name", "engine"):
            if method.name == "__init__":
                return ([NEW_INSTANCE] + values, [], model.CALL,
                        functools.partial(env.Detect, *values))
            bound = getattr(d, method.name)
            return [d] + values, [], model.CALL, functools.partial(bound, *values)
        if self.kind == "keywords":
            keywords = list(zip(method.params, [d] + values))
            kwargs = dict(keywords)
            if deliverable.FASTCALL:
                return ([], keywords, model.SLOT_CALL,
                        functools.partial(type(target).__call__, target, **kwargs))
            return [], keywords, model.CALL, functools.partial(target, **kwargs)
        if self.kind == "count":
            if method.variadic:
                return [], [], model.CALL, functools.partial(target)
            extra = values + [Token("extra")]
            bound = getattr(d, method.name)
            return [d] + extra, [], model.CALL, functools.partial(bound, *extra)
        # "unexpected": a keyword that names no parameter reaches the sweep.
        stray = Token("stray")
        positional = [d] + values
        return (positional, [("bogus", stray)], model.CALL,
                functools.partial(target, *positional, bogus=stray))

    def prepare(self):
        env = self.env
        positional, keywords, route, call = self.shape()
        self.call = call
        self.positional = positional
        self.predicted = model.expect(self.method, route, positional, keywords,
                                      deliverable.FASTCALL)
        if self.kind == "name":
            globals_ = env.module.__dict__
            engine = globals_.pop(deliverable.NATIVE)
            self.restore.append(lambda: globals_.__setitem__(deliverable.NATIVE, engine))
        elif self.kind == "engine":
            name = self.failing_function()
            original = getattr(env.engine, name)
            setattr(env.engine, name, FAILING_ENGINE_FUNCTION)
            self.restore.append(lambda: setattr(env.engine, name, original))
        env.engine.reset()

    def failing_function(self):
        return "new_KestrikDetect" if self.method.name == "__init__" else self.method.engine_function

    def finish(self):
        while self.restore:
            self.restore.pop()()
        self.env.engine.reset()

    # -- what the call must give --
    def expected_failure(self):
        method = self.method
        body = [tb.method_entry(method.name, method.body_line)]
        if self.kind == "name":
            return ("NameError", "name '%s' is not defined" % deliverable.NATIVE, body)
        if self.kind == "engine":
            values = self.predicted.values
            args = values[1:] if self.method.name == "__init__" else values + self.predicted.extra
            return engine_error(args) + (body,)
        if self.predicted.ok:
            return None
        entries = []
        if self.predicted.line is not None:
            entries = [tb.method_entry(method.name, self.predicted.line)]
        return ("TypeError", self.predicted.message, entries)

    def check_result(self, result):
        """Problems with a call that returned `result`; [] when all is right."""
        wanted = self.expected_failure()
        if wanted is not None:
            return ["returned %r where %r was documented" % (result, wanted)]
        engine = self.env.engine
        calls = [(name, args) for name, args, _ in engine.calls]
        values = list(self.predicted.values)
        if self.method.name == "__init__":
            if NEW_INSTANCE in self.positional and type(result) is not self.env.Detect:
                return ["construction returned %r" % (result,)]
            self_ = result if NEW_INSTANCE in self.positional else values[0]
            expected_calls = [("new_KestrikDetect", tuple(values[1:])),
                              ("KestrikDetect_swiginit", (self_, HANDLE))]
        else:
            if result is not engine.last_result:
                return ["returned %r, not the engine's result %r" % (result, engine.last_result)]
            expected_calls = [(self.method.engine_function,
                               tuple(values) + tuple(self.predicted.extra))]
        if not same_calls(expected_calls, calls, same_argument):
            return ["engine saw %r, expected %r" % (calls, expected_calls)]
        return []

    def check_failure(self, failure, armed):
        observed = documented_failure(failure)
        if armed and observed[0] == "MemoryError":
            return []
        wanted = self.expected_failure()
        if observed == wanted:
            return []
        if armed and self.kind == "engine" and interpreter_damaged_engine_error(observed, wanted):
            return []
        return ["raised %r where %r was documented" % (observed, wanted)]

    def tracked(self):
        """Objects whose reference counts a call must leave as they were."""
        env = self.env
        return ([env.instance, env.Detect.__dict__[self.method.name], env.engine,
                 env.module.__dict__]
                + [value for value in self.positional if value is not NEW_INSTANCE])


def same_argument(expected, seen):
    if expected is HANDLE:
        return type(seen).__name__ == "Handle"
    return expected is seen


METHOD_KINDS = ("ok", "keywords", "count", "unexpected", "name", "engine")


def method_case_names():
    return ["%s:%s" % (name, kind) for name in model.METHODS for kind in METHOD_KINDS]


class MethodEnvironment(object):
    def __init__(self):
        import importlib
        self.module = importlib.import_module(MODULE_NAME)
        self.engine = importlib.import_module(ENGINE_NAME)
        self.Detect = self.module.Detect
        self.instance = self.Detect("resource", "model")


def refcounts(objects):
    # An exception kept by a finished frame sits in a cycle with it.
    gc.collect()
    return [sys.getrefcount(obj) for obj in objects]


def run_method_cases(request):
    env = MethodEnvironment()
    armed = faults.Armed(request["k"], request["single"])
    results = {}
    for name in request["cases"]:
        method_name, kind = name.split(":")
        case = MethodCase(model.METHODS[method_name], kind, env)
        marker(name)
        case.prepare()
        tracked = case.tracked()
        before = refcounts(tracked)
        returned, outcome, untouched = armed.run(case.call)
        problems = (case.check_result(outcome) if returned
                    else case.check_failure(outcome, armed=True))
        outcome = None
        env.engine.reset()
        after = refcounts(tracked)
        if before != after:
            problems.append("reference counts %r became %r" % (before, after))
        try:
            again = case.call()
        except Exception as error:
            problems += case.check_failure(error, armed=False)
        else:
            problems += case.check_result(again)
        again = None
        case.finish()
        results[name] = {"untouched": untouched, "problems": problems}
    return results


def module_works(module, engine):
    """Problems of a freshly imported module; [] when it works."""
    problems = []
    if getattr(module, deliverable.NATIVE, None) is not engine:
        problems.append("the module global %s is not the engine" % deliverable.NATIVE)
    registered = [args for name, args, _ in engine.calls if name == "KestrikDetect_swigregister"]
    if not registered or registered[-1] != (module.Detect,):
        problems.append("the last registration was %r, not the module's class" % (registered,))
    problems += expect.varnames_sharing_problems(module.Detect) or []
    engine.reset()
    d = module.Detect("resource", "model")
    result = d.Reset()
    if result is not engine.last_result:
        problems.append("Reset returned %r, not the engine's result" % (result,))
    return problems


def run_import_case(request):
    import _imp
    import importlib
    from importlib import _bootstrap

    # Loading the engine module is the interpreter's work; it happens before
    # the fault is armed.
    steps = import_steps.Steps()
    spec, engine = steps.spec, steps.engine
    armed = faults.Armed(request["k"], request["single"])
    problems = []

    # A bare-name entry that was there before the import must stay, whether
    # the import fails or not.
    taken = object() if request.get("bare_name_taken") else None
    if taken is not None:
        sys.modules[deliverable.MODULE] = taken

    def bare_name_problems(when):
        if taken is None or sys.modules.get(deliverable.MODULE) is taken:
            return []
        return ["%s the bare-name entry is %r, not the one there before"
                % (when, sys.modules.get(deliverable.MODULE))]

    if request["phase"] == "create":
        returned, outcome, untouched = armed.run(lambda: _imp.create_dynamic(spec))
        if returned:
            module = outcome
            for attribute, value in (("__name__", spec.name), ("__file__", spec.origin),
                                     ("__loader__", spec.loader), ("__package__", spec.parent)):
                if getattr(module, attribute, None) != value:
                    problems.append("%s is %r, not %r" % (attribute, getattr(module, attribute, None), value))
            _bootstrap._init_module_attrs(spec, module)
            sys.modules[MODULE_NAME] = module
            _imp.exec_dynamic(module)
    else:
        module = steps.prepared_module()
        returned, outcome, untouched = armed.run(lambda: _imp.exec_dynamic(module))
    problems += bare_name_problems("after the armed import")
    if not returned:
        failure = documented_failure(outcome)
        allowed = failure[0] == "MemoryError" or (
            request["phase"] == "exec" and expect.PACKAGE_READ_ERROR_BECOMES_IMPORT_ERROR
            and failure[:2] == ("ImportError", "cannot import name %s" % deliverable.NATIVE))
        if not allowed:
            problems.append("the import failed with %r" % (failure,))
        outcome = None
        sys.modules.pop(MODULE_NAME, None)
        failed = module if request["phase"] == "exec" else None
        module = importlib.import_module(MODULE_NAME)
        if module is failed:
            problems.append("the retried import gave the failed module object")
    problems += bare_name_problems("after the retried import")
    problems += module_works(module, engine)
    return {request["phase"]: {"untouched": untouched, "problems": problems}}


def marker(text):
    # Unbuffered, so that a crash report can name the case that was running.
    os.write(2, ("case %s\n" % text).encode())


def child_main(argv):
    import faulthandler
    faulthandler.enable()
    request = json.loads(argv[1])
    sys.path.insert(0, request["root"])
    if request["what"] == "import":
        results = run_import_case(request)
    else:
        results = run_method_cases(request)
    sys.stdout.write("\n" + json.dumps(results) + "\n")
    sys.stdout.flush()


# --------------------------------------------------------------------------
# Parent side: sweeps of k, processes in parallel.
# --------------------------------------------------------------------------

def child_environment():
    # A fixed hash seed makes the allocation sequence, and so k, repeatable.
    return process.child_environment(env={"PYTHONHASHSEED": "0"})


def child_command(request):
    # No site: the child needs only the standard library and the paths it
    # is given, and starts in a fraction of the time.
    return [sys.executable, "-S", os.path.abspath(__file__), json.dumps(request)]


def run_child(request):
    returncode, stdout, stderr = process.run(child_command(request), child_environment(),
                                             CHILD_TIMEOUT)
    if returncode is None:
        stderr += "\n(killed after %ss)" % CHILD_TIMEOUT
    return returncode, stdout, stderr


SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def native_stack(request):
    """The C stack of a child that crashed or hung, from a rerun under gdb."""
    gdb = shutil.which("gdb")
    if gdb is None:
        return "(gdb is not installed: no C stack)"
    env = child_environment()
    commands = ["-ex", "set pagination off"]
    preload = env.pop("LD_PRELOAD", None)
    if preload:
        # The sanitizer runtime goes to the child only; leak checking does
        # not work under ptrace.
        commands += ["-ex", "set environment LD_PRELOAD " + preload,
                     "-ex", "set environment ASAN_OPTIONS detect_leaks=0"]
    command = ["timeout", "-s", "INT", str(CHILD_TIMEOUT), gdb, "-batch"] + commands + [
        "-ex", "run", "-ex", "bt", "--args"] + child_command(request)
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env=env, universal_newlines=True)
    output, _ = child.communicate()
    lines = [line for line in output.splitlines()
             if line.startswith(("#", "Program received", "Program terminated"))]
    return "\n".join(lines) or output[-3000:]


def describe_crash(request, returncode, stdout, stderr):
    if returncode is None:
        how = "hung"
    elif returncode < 0:
        how = "killed by signal %d" % -returncode
    else:
        how = "exited with %d" % returncode
    text = "k=%d (%s) %s\nstderr:\n%s" % (
        request["k"], "single" if request["single"] else "from k on", how, stderr[-4000:])
    if not any(mark in stderr for mark in SANITIZER_MARKS):
        text += "\nC stack:\n" + native_stack(request)
    return text


class Sweep(object):
    """Runs requests for k = 0, 1, ... until every case ran untouched."""

    def __init__(self, base_request, cases):
        self.base = base_request
        self.cases = list(cases)
        self.problems = []
        self.bounds = {}

    def request(self, k, single, cases):
        request = dict(self.base, k=k, single=single, cases=cases)
        return request

    def run_one(self, request):
        returncode, stdout, stderr = run_child(request)
        lines = [line for line in stdout.splitlines() if line.strip()]
        try:
            results = json.loads(lines[-1]) if returncode == 0 and lines else None
        except ValueError:
            results = None
        if results is None:
            self.problems.append(describe_crash(request, returncode, stdout, stderr))
            return {}
        for case, result in results.items():
            for problem in result["problems"]:
                self.problems.append("k=%d (%s) %s: %s" % (
                    request["k"], "single" if request["single"] else "from k on",
                    case, problem))
        return results

    def run(self, pool):
        active = list(self.cases)
        limit = MAX_K or CEILING
        for outcomes in faults.batches(
                pool, lambda kk: self.run_one(self.request(kk, False, active)), JOBS, limit + 1):
            for kk, results in outcomes:
                for case in active:
                    if results.get(case, {}).get("untouched") and case not in self.bounds:
                        self.bounds[case] = kk
            active = [case for case in active if case not in self.bounds]
            if self.problems:
                return
            if not active:
                break
        if active and not MAX_K:
            self.problems.append("no untouched run of %s below k=%d" % (active, CEILING))
        for case in active:
            self.bounds[case] = limit
        if SINGLE:
            top = max(self.bounds.values()) if self.bounds else 0
            requests = [self.request(kk, True, [c for c in self.cases if kk < self.bounds[c]])
                        for kk in range(top)]
            list(pool.map(self.run_one, [r for r in requests if r["cases"]]))


class NoMemoryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="detect-nomemory-")
        package.make_package(cls.root, name=PACKAGE)
        cls.pool = ThreadPoolExecutor(max_workers=JOBS)

    @classmethod
    def tearDownClass(cls):
        cls.pool.shutdown()
        shutil.rmtree(cls.root, True)

    def sweep(self, what, cases, **fields):
        request = dict(what=what, root=self.root, **fields)
        sweep = Sweep(request, cases)
        sweep.run(self.pool)
        if sweep.problems:
            self.fail("%d problem(s), first ones:\n%s" % (
                len(sweep.problems), "\n\n".join(sweep.problems[:5])))
        # Every operation allocates, so a sweep whose first fault point
        # already leaves it untouched never injected a fault at all.
        self.assertEqual([case for case, bound in sweep.bounds.items() if bound == 0], [])
        return sweep

    def test_create_step(self):
        self.sweep("import", ["create"], phase="create")

    def test_exec_step(self):
        self.sweep("import", ["exec"], phase="exec")

    def test_exec_step_with_the_bare_name_taken(self):
        self.sweep("import", ["exec"], phase="exec", bare_name_taken=True)

    def test_method_calls(self):
        self.sweep("methods", method_case_names())


if __name__ == "__main__" and len(sys.argv) == 2 and sys.argv[1].startswith("{"):
    child_main(sys.argv)
elif __name__ == "__main__":
    unittest.main()
