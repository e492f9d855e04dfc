"""Traceback entries that the module adds on the way out of a failure.

In-process: how a failing method shows in a printed traceback, the frame
behind its entry, the sharing of entry code objects, one entry per method
left, and that repeated calls leave no references behind.  In fresh
processes: initialisation made to fail at each allocation in turn, so that
the failure sites that only a lack of memory reaches show their entries.
"""
import json
import os
import re
import shutil
import sys
import tempfile
import traceback
import unittest
from concurrent import futures

from support import deliverable, expect, faults, loaded, package, process, tb
from support.binding_model import METHODS
from support.tb import raised

MODULE = deliverable.MODULE
SOURCE_FILE = deliverable.SOURCE_FILE
INIT = "init " + MODULE

# Sweep sizes: calls per leak check; allocations tried during initialisation
# and how many processes try them at once.
LEAK_CALLS = int(os.environ.get("DETECT_LEAK_CALLS", "200"))
NOMEMORY_LIMIT = int(os.environ.get("DETECT_NOMEMORY_LIMIT", "6000"))
NOMEMORY_JOBS = int(os.environ.get("DETECT_NOMEMORY_JOBS",
                                   str(os.cpu_count() or 4)))

FRAME_LINE = re.compile(r'^  File "(.*)", line (\d+), in (.*)$', re.M)


def module_tb(exc):
    """The one traceback object of `exc` that the module added."""
    found = []
    entry = exc.__traceback__
    while entry is not None:
        if entry.tb_frame.f_code.co_filename == SOURCE_FILE:
            found.append(entry)
        entry = entry.tb_next
    assert len(found) == 1, found
    return found[0]


def engine_failure(*args):
    raise RuntimeError("engine refused")


ENGINE_FAILURE_LINE = engine_failure.__code__.co_firstlineno + 1


def here():
    return os.path.basename(__file__)


class InProcess(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        loaded.share_instance(cls)

    def replace_engine_function(self, name, function):
        loaded.replace_engine_function(self, self.engine, name, function)

    def call(self, method):
        """Call `method` through the proxy with a fitting number of arguments."""
        if method == "__init__":
            return self.Detect("res", "model")
        extra = ("arg",) * (len(METHODS[method].params) - 1)
        if METHODS[method].variadic:
            extra = ("a", "b")
        return getattr(self.d, method)(*extra)


class PrintedTraceback(InProcess):

    def frames(self, exc):
        text = "".join(traceback.format_exception(type(exc), exc,
                                                  exc.__traceback__))
        return [(os.path.basename(f), int(line), name)
                for f, line, name in FRAME_LINE.findall(text)]

    def test_failure_in_the_body_sits_between_caller_and_engine(self):
        self.replace_engine_function("KestrikDetect_SetSensitivity",
                                     engine_failure)
        try:
            self.d.SetSensitivity("0.5")
        except RuntimeError as exc:
            frames = self.frames(exc)
            caller_line = exc.__traceback__.tb_lineno
        self.assertEqual(frames[-3:], [
            (here(), caller_line,
             "test_failure_in_the_body_sits_between_caller_and_engine"),
            tb.method_entry("SetSensitivity", 18),
            (here(), ENGINE_FAILURE_LINE, "engine_failure"),
        ])

    def test_binding_failure_is_the_innermost_entry(self):
        try:
            self.d.SetSensitivity()
        except TypeError as exc:
            frames = self.frames(exc)
            caller_line = exc.__traceback__.tb_lineno
        self.assertEqual(frames[-2:], [
            (here(), caller_line, "test_binding_failure_is_the_innermost_entry"),
            tb.method_entry("SetSensitivity", 17),
        ])


class EntryFrames(InProcess):

    def failure(self, call, kind=TypeError):
        return raised(kind, call)

    def test_frame_of_an_entry(self):
        self.replace_engine_function("KestrikDetect_SetSensitivity",
                                     engine_failure)
        for line, call, kind in [
                (17, lambda: self.d.SetSensitivity(), TypeError),
                (18, lambda: self.d.SetSensitivity("0.5"), RuntimeError)]:
            entry = module_tb(self.failure(call, kind))
            with self.subTest(line=line):
                self.assertEqual(entry.tb_lineno, line)
                frame = entry.tb_frame
                self.assertIs(frame.f_globals, self.module.__dict__)
                self.assertEqual(frame.f_code.co_filename, SOURCE_FILE)
                self.assertEqual(frame.f_code.co_name,
                                 tb.method_function("SetSensitivity"))

    def test_failures_at_one_line_share_one_code_object(self):
        m = self.Detect.__dict__["SetSensitivity"]
        first = self.failure(lambda: self.d.SetSensitivity())
        second = self.failure(lambda: type(m).__call__(m, self.d, 1, 2))
        other_line = self.failure(lambda: self.Detect.RunDetection())
        code = module_tb(first).tb_frame.f_code
        self.assertIs(module_tb(second).tb_frame.f_code, code)
        self.assertIsNot(module_tb(other_line).tb_frame.f_code, code)

    def test_binding_failure_of_init_names_the_method(self):
        exc = self.failure(lambda: self.Detect())
        self.assertEqual(tb.innermost(exc),
                         tb.method_entry("__init__", 8))


class OneEntryPerMethod(InProcess):

    def test_binding_failures(self):
        for name, method in METHODS.items():
            m = self.Detect.__dict__[name]
            with self.subTest(method=name):
                exc = raised(TypeError, m)
                classic_check = (expect.CLASSIC_ONE_ARG_BINDING
                                 and method.one_parameter)
                expected = [] if classic_check else [
                    tb.method_entry(name, method.def_line)]
                self.assertEqual(tb.module_entries(exc), expected)

    def test_failures_in_the_body(self):
        for name, method in METHODS.items():
            engine_name = ("new_KestrikDetect" if name == "__init__"
                           else method.engine_function)
            self.replace_engine_function(engine_name, engine_failure)
            with self.subTest(method=name):
                exc = raised(RuntimeError, lambda: self.call(name))
                self.assertEqual(
                    tb.module_entries(exc),
                    [tb.method_entry(name, method.body_line)])
                self.assertEqual(tb.innermost(exc)[2],
                                 "engine_failure")

    def test_nested_calls_each_add_their_own(self):
        d = self.d
        self.replace_engine_function("KestrikDetect_Reset",
                                     lambda proxy: proxy.SetSensitivity())
        exc = raised(TypeError, d.Reset)
        self.assertEqual(tb.module_entries(exc), [
            tb.method_entry("Reset", 12),
            tb.method_entry("SetSensitivity", 17),
        ])


class CollidingKey(str):
    """Hashes like its text but equals nothing: a lookup of that text in a
    dict that holds it meets it first and runs this __eq__."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return False


class OneEntryPerMethodWithCollidingGlobals(OneEntryPerMethod):
    """The same entries while the module globals hold a key that collides
    with "__builtins__": making an entry's frame runs its __eq__."""

    def setUp(self):
        globals_ = vars(self.module)
        builtins_ = globals_.pop("__builtins__")
        key = CollidingKey("__builtins__")
        globals_[key] = 0
        globals_["__builtins__"] = builtins_
        self.addCleanup(globals_.pop, key)


class NoLeaks(InProcess):
    """Reference counts stay put over many calls, good and failing."""

    def test_reference_counts(self):
        Detect, d = self.Detect, self.d
        x, y, result, handle = object(), object(), object(), object()
        for name in ["KestrikDetect_SetSensitivity", "KestrikDetect_Reset",
                     "KestrikDetect_RunDetection"]:
            self.replace_engine_function(name, lambda *args: result)
        self.replace_engine_function("new_KestrikDetect", lambda *args: handle)
        self.replace_engine_function("KestrikDetect_swiginit",
                                     lambda *args: result)
        self.replace_engine_function("KestrikDetect_GetSensitivity",
                                     engine_failure)
        set_sensitivity = Detect.__dict__["SetSensitivity"]
        classic_call = type(set_sensitivity).__call__

        def good_calls():
            d.SetSensitivity(x)
            Detect.SetSensitivity(self=d, sensitivity_str=x)
            classic_call(set_sensitivity, d, sensitivity_str=x)
            d.Reset()
            d.RunDetection(x, y)
            Detect.RunDetection(self=d)
            Detect(x, model_str=y)

        failing_calls = [
            lambda: d.SetSensitivity(x, value=y),
            lambda: d.SetSensitivity(x, sensitivity_str=y),
            lambda: d.SetSensitivity(x, y),
            lambda: classic_call(set_sensitivity, d, x, **{1: y}),
            lambda: d.RunDetection(x, y, other=x),
            lambda: Detect(x, bogus=y),
            lambda: d.Reset(x),
            lambda: d.GetSensitivity(),
        ]

        def all_calls():
            good_calls()
            for call in failing_calls:
                try:
                    call()
                except (TypeError, RuntimeError):
                    pass

        watched = [x, y, result, handle, d, Detect] + [
            Detect.__dict__[name] for name in METHODS]
        all_calls()  # entry code objects are made once, on first use
        before = [sys.getrefcount(obj) for obj in watched]
        for _ in range(LEAK_CALLS):
            all_calls()
        after = [sys.getrefcount(obj) for obj in watched]
        self.assertEqual(after, before)


CHILD = '''
import importlib.util
import sys
import {package}.{native}
from support import faults

spec = importlib.util.find_spec("{package}.{module}")


def initialise(fail_at=None):
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    if fail_at is None:
        spec.loader.exec_module(module)
        return module
    returned, error, untouched = faults.Armed(fail_at, single=True).run(
        lambda: spec.loader.exec_module(module))
    outcome["reached"] = not untouched
    if not returned:
        raise error


outcome = {{}}
try:
    initialise({fail_at})
except BaseException as e:
    outcome["error"] = describe_exc(e)
try:
    module = initialise()
except BaseException as e:
    outcome["retry"] = describe_exc(e)
else:
    try:
        module.Detect()
    except TypeError as e:
        outcome["init_binding"] = describe_exc(e)
report(**outcome)
'''


def run_child(package_root, fail_at):
    code = process.PRELUDE + CHILD.format(package=loaded.PACKAGE, native=deliverable.NATIVE,
                        module=MODULE, fail_at=fail_at)
    returncode, stdout, stderr = process.run_python(
        code, (package_root, os.path.dirname(os.path.abspath(__file__))))
    lines = stdout.strip().splitlines()
    if returncode != 0 or not lines:
        return {"crash": "exit %s\n%s" % (returncode, stderr[-2000:])}
    return json.loads(lines[-1])


class InitialisationWithoutMemory(unittest.TestCase):
    """Each child process makes one allocation of the initialisation fail,
    then initialises again and checks the binding entry of `__init__`."""

    LINES = {1, 5, 7, 47, 49} | set(m.def_line for m in METHODS.values())

    @classmethod
    def setUpClass(cls):
        root = tempfile.mkdtemp(prefix="detect-nomemory-")
        try:
            package.make_package(root, name=loaded.PACKAGE)
            cls.outcomes = cls.scan(root)
        finally:
            shutil.rmtree(root, True)

    @staticmethod
    def scan(root):
        outcomes = {}
        with futures.ThreadPoolExecutor(NOMEMORY_JOBS) as pool:
            for batch in faults.batches(pool, lambda k: run_child(root, k),
                                        4 * NOMEMORY_JOBS, NOMEMORY_LIMIT):
                outcomes.update(batch)
                if any(outcome.get("reached") is False
                       for _, outcome in batch):
                    break
        return outcomes

    def failures(self):
        return dict((k, o["error"]) for k, o in self.outcomes.items()
                    if "error" in o)

    def test_scan_reached_the_end_of_initialisation(self):
        self.assertTrue(
            any(o.get("reached") is False for o in self.outcomes.values()),
            "no allocation below %d lay beyond initialisation" % NOMEMORY_LIMIT)

    def test_no_process_crashed(self):
        crashes = dict((k, o["crash"]) for k, o in self.outcomes.items()
                       if "crash" in o)
        self.assertEqual(crashes, {})

    def test_each_failure_carries_at_most_one_init_entry(self):
        for k, error in sorted(self.failures().items()):
            entries = [tuple(e) for e in error["entries"]
                       if e[0] == SOURCE_FILE]
            with self.subTest(allocation=k, error=error):
                self.assertLessEqual(len(entries), 1)
                for _, line, name in entries:
                    self.assertEqual(name, INIT)
                    self.assertIn(line, self.LINES)
                if error["type"] != "MemoryError":
                    self.assertEqual(
                        (error["type"], error["message"], entries),
                        ("ImportError", "cannot import name " + deliverable.NATIVE,
                         [(SOURCE_FILE, 5, INIT)]))

    def test_allocation_failures_reach_their_lines(self):
        seen = set()
        for error in self.failures().values():
            seen.update(e[1] for e in error["entries"]
                        if e[0] == SOURCE_FILE and e[2] == INIT)
        wanted = {1, 5, 7} | set(m.def_line for m in METHODS.values())
        self.assertEqual(wanted - seen, set())

    def test_code_object_failures_stand_at_their_line(self):
        # The code objects are made before the engine import at line 5: an
        # entry at a def line before any at line 5 is a code object's.
        failures = sorted(self.failures().items())
        at_import = [k for k, error in failures if [SOURCE_FILE, 5, INIT] in error["entries"]]
        self.assertNotEqual(at_import, [])
        before_import = set(entry[1] for k, error in failures if k < at_import[0]
                            for entry in error["entries"] if entry[0] == SOURCE_FILE)
        def_lines = set(m.def_line for m in METHODS.values())
        if expect.CODE_ERRORS_AT_DEF_LINE:
            self.assertEqual(def_lines - before_import, set())
        else:
            self.assertEqual(def_lines & before_import, set())
            self.assertIn(1, before_import)

    def test_initialisation_succeeds_after_a_failure(self):
        retries = dict((k, o["retry"]) for k, o in self.outcomes.items()
                       if "retry" in o)
        self.assertEqual(retries, {})

    def test_init_and_method_entries_at_line_8_keep_their_names(self):
        at_line_8 = [k for k, error in self.failures().items()
                     if [SOURCE_FILE, 8, INIT] in error["entries"]]
        self.assertNotEqual(at_line_8, [])
        for k in at_line_8:
            with self.subTest(allocation=k):
                binding = self.outcomes[k]["init_binding"]
                self.assertEqual(binding["entries"][-1],
                                 list(tb.method_entry("__init__", 8)))


if __name__ == "__main__":
    unittest.main()
