"""Where the module differs from a pure-Python proxy class, and the recipes
that README gives for each difference, on this deliverable.

Each test shows the difference first, then that the recipe removes it.
The recipes for the tools that expect Python functions are those of
examples/python_methods.py.
"""
import cProfile
import faulthandler
import functools
import inspect
import linecache
import os
import pickle
import pstats
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import traceback
import unittest
import warnings
from unittest import mock

from support import binding_model, deliverable, expect, loaded, package, process, tb

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
sys.path.insert(0, EXAMPLES)

from python_methods import as_function, with_python_methods  # noqa: E402

MODULE = deliverable.MODULE
QUALIFIED = "%s.%s" % (loaded.PACKAGE, MODULE)
SUBINTERPRETER_REFUSAL = ("Interpreter change detected - this module can only be loaded "
                          "into one interpreter per process.")
# Debian's own Python, the one its Sphinx package runs under.
SYSTEM_PYTHON = os.environ.get("DETECT_SYSTEM_PYTHON", "/usr/bin/python3")
POOL_TIMEOUT = 60

L = loaded.load()
Detect = L.Detect


def new_detector(cls=Detect):
    return cls("common.res", "hotword.model")


class EngineFunction(object):
    """Replaces one engine function for the duration of a test: the module
    fetches its engine function afresh at every call."""

    def __init__(self, test, name, function):
        test.addCleanup(setattr, L.engine, name, getattr(L.engine, name))
        setattr(L.engine, name, function)


# --- frames: profilers, tracers, debuggers, warnings --------------------------

def traced_calls(call):
    names = []

    def tracer(frame, event, arg):
        if event == "call":
            names.append(frame.f_code.co_name)
        return tracer
    sys.settrace(tracer)
    try:
        call()
    finally:
        sys.settrace(None)
    return names


def profiled_calls(call):
    names = []
    sys.setprofile(lambda frame, event, arg: names.append(frame.f_code.co_name) if event == "call" else None)
    try:
        call()
    finally:
        sys.setprofile(None)
    return names


def cprofiled_calls(call):
    profiler = cProfile.Profile()
    profiler.runcall(call)
    return [name for _, _, name in pstats.Stats(profiler).stats]


class FramesTest(unittest.TestCase):
    """No frame for a method call; with_python_methods gives each call one."""

    TOOLS = (("sys.settrace", traced_calls), ("sys.setprofile", profiled_calls), ("cProfile", cprofiled_calls))

    def test_tools_see_a_frame_only_through_the_recipe(self):
        traced = with_python_methods(Detect)
        for tool, names_seen in self.TOOLS:
            for cls, has_frame in ((Detect, False), (traced, True)):
                with self.subTest(tool=tool, recipe=has_frame):
                    detector = new_detector(cls)
                    seen = names_seen(detector.Reset)
                    self.assertIn("function", seen)      # the stand-in engine's own frame
                    self.assertEqual("Reset" in seen, has_frame, seen)

    def test_faulthandler_dump_from_the_engine(self):
        dump = tempfile.TemporaryFile(mode="w+")
        self.addCleanup(dump.close)

        def engine_reset(detector):
            faulthandler.dump_traceback(dump, all_threads=False)
        EngineFunction(self, "KestrikDetect_Reset", engine_reset)
        for cls, has_frame in ((Detect, False), (with_python_methods(Detect), True)):
            with self.subTest(recipe=has_frame):
                dump.seek(0)
                dump.truncate()
                new_detector(cls).Reset()
                dump.seek(0)
                names = re.findall(r"line \d+ in (\S+)", dump.read())
                self.assertEqual(names[0], "engine_reset")
                self.assertEqual(names[1] == "Reset", has_frame, names)

    def test_engine_warning_with_stacklevel_2_points_at_the_caller(self):
        # A warning issued from C code, as a compiled engine issues it.
        EngineFunction(self, "KestrikDetect_Reset",
                       functools.partial(warnings.warn, "engine warning", UserWarning, 2))
        caller_line = reset_through_caller.__code__.co_firstlineno + 1
        callers_caller_line = reset_twice_removed.__code__.co_firstlineno + 1
        for cls, line in ((Detect, callers_caller_line), (with_python_methods(Detect), caller_line)):
            with self.subTest(recipe=cls is not Detect):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    reset_twice_removed(new_detector(cls))
                self.assertEqual([(w.filename, w.lineno) for w in caught], [(__file__, line)])


def reset_through_caller(detector):
    detector.Reset()


def reset_twice_removed(detector):
    reset_through_caller(detector)


# --- unittest.mock ------------------------------------------------------------

class MockTest(unittest.TestCase):

    def test_patched_method_checks_its_signature_and_records_the_detector(self):
        detector = new_detector()
        with mock.patch.object(Detect, "SetSensitivity", autospec=True) as fake:
            detector.SetSensitivity("0.5", "unexpected")
            fake.assert_called_once_with("0.5", "unexpected")
        spec = as_function(Detect.SetSensitivity)
        with mock.patch.object(Detect, "SetSensitivity", autospec=spec) as fake:
            with self.assertRaises(TypeError):
                detector.SetSensitivity("0.5", "unexpected")
            detector.SetSensitivity("0.5")
            fake.assert_called_once_with(detector, "0.5")

    def test_class_spec_checks_the_methods(self):
        bare = mock.create_autospec(Detect, instance=True)
        bare.SetSensitivity()
        with self.assertRaises(TypeError):
            mock.create_autospec(Detect)("only one")
        spec = mock.create_autospec(with_python_methods(Detect), instance=True)
        with self.assertRaises(TypeError):
            spec.SetSensitivity()
        spec.SetSensitivity("0.5")
        spec.SetSensitivity.assert_called_once_with("0.5")
        with self.assertRaises(TypeError):
            spec.RunDetection(data=b"")
        spec.RunDetection(b"", b"")


# --- inspect, functools.partialmethod, __code__ --------------------------------

class FunctionCopyTest(unittest.TestCase):

    def test_as_function_is_a_function_with_the_methods_signature(self):
        detector = new_detector()
        for name in binding_model.METHODS:
            method = getattr(Detect, name)
            with self.subTest(name):
                self.assertFalse(inspect.isfunction(method))
                self.assertTrue(inspect.isroutine(method))
                function = as_function(method)
                self.assertTrue(inspect.isfunction(function))
                self.assertEqual(inspect.signature(function), inspect.signature(method))
                self.assertEqual((function.__name__, function.__qualname__, function.__doc__),
                                 (method.__name__, method.__qualname__, method.__doc__))
        self.assertIs(as_function(Detect.GetSensitivity)(detector), L.engine.last_result)
        self.assertEqual(L.engine.calls[-1], ("KestrikDetect_GetSensitivity", (detector,), {}))

    def test_partialmethod_read_through_the_class(self):
        class Defaults(Detect):
            plain = functools.partialmethod(Detect.SetSensitivity, "0.5,0.5")
            recipe = functools.partialmethod(as_function(Detect.SetSensitivity), "0.5,0.5")
        detector = new_detector(Defaults)
        reached = ("KestrikDetect_SetSensitivity", (detector, "0.5,0.5"), {})
        if expect.GET_NONE_GIVES_FUNCTION:
            Defaults.plain(detector)
            self.assertEqual(L.engine.calls[-1], reached)
        else:
            error = tb.raised(TypeError, Defaults.plain, detector)
            self.assertEqual(str(error), "SetSensitivity() takes exactly 2 positional arguments (3 given)")
        for read in (lambda: Defaults.recipe(detector), detector.recipe):
            del L.engine.calls[:]
            read()
            self.assertEqual(L.engine.calls, [reached])

    def test_a_function_made_from_the_code_object(self):
        if expect.EMPTY_CODE_RAISES_SYSTEM_ERROR:
            outcome = process.run_python(
                "import types, %s as m\n"
                "types.FunctionType(m.Detect.Reset.__code__, {})(None)\n" % QUALIFIED,
                path_entries=[os.path.dirname(L.package_dir)])
            self.assertEqual(outcome[0], 1, outcome)
            self.assertIn("SystemError: unknown opcode", outcome[2])
        detector = new_detector()
        self.assertIs(as_function(Detect.Reset)(detector), L.engine.last_result)
        self.assertEqual(L.engine.calls[-1], ("KestrikDetect_Reset", (detector,), {}))


# --- traceback source lines -----------------------------------------------------

# Prints one method failure with the traceback module, then leaves another
# to the interpreter's own printer.
PRINTED_TWICE = '''
import importlib, os, sys, traceback
os.chdir(%r)
module = importlib.import_module(%r)
try:
    module.Detect("common.res", "hotword.model").SetSensitivity()
except TypeError:
    traceback.print_exc()
sys.stderr.write("--- uncaught\\n")
module.Detect("common.res", "hotword.model").SetSensitivity()
'''


class SourceLinesTest(unittest.TestCase):
    """The interpreter's own traceback printer shows lines of any file of the
    module's source file name that it finds in the working directory or (up
    to 3.12) on sys.path; the traceback module, which is that printer from
    3.13 on, reads one in the working directory, and otherwise asks the
    module's loader, which has no source."""

    def folder(self):
        path = tempfile.mkdtemp(prefix="detect-recipes-")
        self.addCleanup(shutil.rmtree, path)
        return path

    def test_only_a_file_of_the_module_name_on_the_search_path_is_shown(self):
        line = binding_model.METHODS["SetSensitivity"].def_line
        root, path_folder, work_folder = self.folder(), self.folder(), self.folder()
        package_dir = package.make_package(root, name=loaded.PACKAGE)
        # name, folder, file name, shown by (the interpreter, the traceback module)
        cases = (
            ("SWIG's proxy on sys.path", path_folder, deliverable.SOURCE_FILE,
             (expect.UNCAUGHT_PRINTER_SEARCHES_SYS_PATH, False)),
            ("SWIG's proxy in the working directory", work_folder, deliverable.SOURCE_FILE, (True, True)),
            ("renamed", path_folder, MODULE + "_swig.py", (False, False)),
            ("renamed, in the working directory", work_folder, MODULE + "_swig.py", (False, False)),
            ("in the package, beside the module", package_dir, deliverable.SOURCE_FILE, (False, False)),
        )
        for name, folder, file_name, shown in cases:
            with self.subTest(name):
                source = os.path.join(folder, file_name)
                with open(source, "w") as out:
                    out.write("".join("line %d of %s\n" % (n, file_name) for n in range(1, 60)))
                try:
                    code, _, err = process.run_python(PRINTED_TWICE % (work_folder, QUALIFIED),
                                                      path_entries=[root, path_folder])
                finally:
                    os.remove(source)
                self.assertEqual(code, 1, err)
                by_module, by_interpreter = err.split("--- uncaught\n")
                entry = 'File "%s", line %d' % (deliverable.SOURCE_FILE, line)
                source_line = "line %d of %s" % (line, file_name)
                self.assertIn(entry, by_interpreter)
                self.assertIn(entry, by_module)
                self.assertEqual((source_line in by_interpreter, source_line in by_module), shown, err)


# --- Sphinx -----------------------------------------------------------------------

SPHINX_CONF = '''
import sys
sys.path[:0] = [{root!r}, {examples!r}]
extensions = ["sphinx.ext.autodoc"]
autodoc_default_options = {{"members": True, "undoc-members": True}}
'''

SPHINX_RECIPE = '''
import {qualified}
from python_methods import python_methods

Detect = {qualified}.Detect
Detect.__module__ = {qualified}.__name__
for name, function in python_methods(Detect).items():
    setattr(Detect, name, function)
'''

SPHINX_INDEX = '''
API
===

.. automodule:: {qualified}

Class
=====

.. autoclass:: {qualified}.Detect
'''


def system_python_version():
    try:
        return subprocess.check_output(
            [SYSTEM_PYTHON, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
            universal_newlines=True).strip()
    except OSError:
        return None


class SphinxTest(unittest.TestCase):

    def setUp(self):
        if system_python_version() != deliverable.version_string():
            self.skipTest("Sphinx runs under Debian's Python, not Python %s" % deliverable.version_string())
        self.dir = tempfile.mkdtemp(prefix="detect-sphinx-")
        self.addCleanup(shutil.rmtree, self.dir)

    def document(self, recipe):
        docs = os.path.join(self.dir, "docs-%s" % recipe)
        os.makedirs(docs)
        names = dict(root=os.path.dirname(L.package_dir), examples=EXAMPLES, qualified=QUALIFIED)
        with open(os.path.join(docs, "conf.py"), "w") as conf:
            conf.write(SPHINX_CONF.format(**names) + (SPHINX_RECIPE.format(**names) if recipe else ""))
        with open(os.path.join(docs, "index.rst"), "w") as index:
            index.write(SPHINX_INDEX.format(**names))
        out = os.path.join(self.dir, "out-%s" % recipe)
        code, stdout, stderr = process.run(
            [SYSTEM_PYTHON, "-m", "sphinx", "-q", "-b", "text", docs, out], process.child_environment(), 300)
        self.assertEqual(code, 0, stdout + stderr)
        with open(os.path.join(out, "index.txt")) as text:
            return text.read()

    def test_autodoc(self):
        bare, recipe = self.document(False), self.document(True)
        api, detect_class = bare.split("Class\n")
        self.assertNotIn("Detect", api)
        self.assertIn("class %s.Detect(resource_filename, model_str)" % QUALIFIED, detect_class)
        self.assertRegex(detect_class, r"(?m)^   SetSensitivity$")
        api, _ = recipe.split("Class\n")
        for method, shown in (("SetSensitivity", "SetSensitivity(sensitivity_str)"),
                              ("RunDetection", "RunDetection(*args)"), ("Reset", "Reset()")):
            with self.subTest(method):
                self.assertRegex(api, r"(?m)^   %s$" % re.escape(shown))


# --- subinterpreters and multiprocessing: each in a process of its own -------

def scenario(test, body):
    root = tempfile.mkdtemp(prefix="detect-recipes-")
    test.addCleanup(shutil.rmtree, root, True)
    package.make_package(root, name=loaded.PACKAGE)
    header = "QUALIFIED = %r\nMODULE = %r\n" % (QUALIFIED, MODULE)
    return process.run_scenario(process.PRELUDE + header + textwrap.dedent(body), path_entries=[root],
                                timeout=POOL_TIMEOUT + 60)


SUBINTERPRETER_IMPORT = process.SUBINTERPRETER_IMPORT + textwrap.dedent('''
    import importlib

    def sub_import():
        """None when the subinterpreter's import worked, else its
        ImportError's message."""
        status, outcome = import_in_subinterpreter(QUALIFIED)
        if isinstance(outcome, list) and outcome[0] == "ImportError":
            return outcome[1]
        return outcome

    def import_here():
        try:
            module = importlib.import_module(QUALIFIED)
        except ImportError as e:
            return str(e)
        module.Detect("common.res", "hotword.model").Reset()
        return None
''')


class SubinterpreterTest(unittest.TestCase):

    def setUp(self):
        try:
            import _testcapi
        except ImportError:
            self.skipTest("this interpreter has no _testcapi")
        if not hasattr(_testcapi, "run_in_subinterp"):
            self.skipTest("this interpreter's _testcapi cannot run a subinterpreter")

    def test_the_first_importing_interpreter_keeps_the_module(self):
        cases = (
            ("subinterpreter first", "sub = sub_import(); main = import_here()",
             {"sub": None, "main": SUBINTERPRETER_REFUSAL}),
            ("main interpreter first", "main = import_here(); sub = sub_import()",
             {"sub": SUBINTERPRETER_REFUSAL, "main": None}),
        )
        for name, order, expected in cases:
            with self.subTest(name):
                self.assertEqual(scenario(self, textwrap.dedent(SUBINTERPRETER_IMPORT) + order
                                          + "\nreport(sub=sub, main=main)\n"),
                                 expected)


class MultiprocessingTest(unittest.TestCase):

    def test_a_child_without_the_package_cannot_unpickle_a_method(self):
        outcome = scenario(self, '''
            import importlib, pickle
            try:
                pickle.loads(%r)
                before = None
            except ImportError as e:
                before = [type(e).__name__, str(e)]
            module = importlib.import_module(QUALIFIED)
            report(before=before, after=pickle.loads(%r) is module.Detect.Reset)
        ''' % ((pickle.dumps(Detect.Reset),) * 2))
        self.assertEqual(outcome, {"before": ["ModuleNotFoundError", "No module named %r" % MODULE],
                                   "after": True})

    def test_pool_initializer_imports_the_package(self):
        for method in ("spawn", "forkserver"):
            with self.subTest(method):
                outcome = scenario(self, '''
                    import importlib, multiprocessing
                    module = importlib.import_module(QUALIFIED)
                    context = multiprocessing.get_context(%r)
                    with context.Pool(1, initializer=importlib.import_module, initargs=(QUALIFIED,)) as pool:
                        try:
                            result = pool.apply_async(getattr, (module.Detect.Reset, "__qualname__")).get(%r)
                        except multiprocessing.TimeoutError:
                            result = "no result within the timeout"
                    report(result=result)
                ''' % (method, POOL_TIMEOUT))
                self.assertEqual(outcome, {"result": Detect.Reset.__qualname__})


if __name__ == "__main__":
    unittest.main()
