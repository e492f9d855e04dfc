"""Importing the module: what the create and exec steps leave behind, how
they fail, and what a later import finds.

The module initialises once per process, so every scenario runs in an
interpreter of its own, in a fresh package beside a stand-in engine.
"""

import shutil
import tempfile
import textwrap
import unittest

from support import deliverable, expect, package, process, standin

MODULE = deliverable.MODULE
NATIVE = deliverable.NATIVE

SUBINTERPRETER_MESSAGE = ("Interpreter change detected - this module can "
                          "only be loaded into one interpreter per process.")

# Names and helpers every scenario below can use.
HEADER = '''
import builtins
import importlib
import sys

MODULE = {module!r}
NATIVE = {native!r}
QUALIFIED = "pkg." + MODULE


def attempt_import(name=QUALIFIED):
    """(module, None) after a successful import, (None, exception data)
    after a failed one."""
    try:
        return importlib.import_module(name), None
    except BaseException as e:
        failure = describe_exc(e)
        failure["cause"] = repr(e.__cause__)
        return None, failure


def registrations():
    """The classes passed to the engine's swigregister so far."""
    engine = sys.modules["pkg." + NATIVE]
    return [args for name, args, kwargs in engine.calls
            if name == "KestrikDetect_swigregister"]

'''.format(module=MODULE, native=NATIVE)


def init_entry(line):
    return [deliverable.SOURCE_FILE, line, "init " + MODULE]


def module_entries(failure):
    return [entry for entry in failure["entries"]
            if entry[0] == deliverable.SOURCE_FILE]


class ScenarioCase(unittest.TestCase):
    def scenario(self, body, engine_src=None, **package_args):
        """Run `body` in a new interpreter beside a fresh package `pkg`;
        return what it reported."""
        root = tempfile.mkdtemp(prefix="detect-init-")
        self.addCleanup(shutil.rmtree, root, True)
        package.make_package(root, engine_src=engine_src, **package_args)
        code = process.PRELUDE + HEADER + textwrap.dedent(body)
        return process.run_scenario(code, path_entries=[root])

    def assert_import_failure(self, failure, exc_type, line, message=None):
        self.assertIsNotNone(failure, "the import succeeded")
        self.assertEqual(failure["type"], exc_type, failure)
        if message is not None:
            self.assertEqual(failure["message"], message)
        self.assertEqual(module_entries(failure), [init_entry(line)])


class TestSuccessfulImport(ScenarioCase):
    def test_what_the_import_leaves(self):
        outcome = self.scenario('''
            m, failure = attempt_import()
            engine = sys.modules["pkg." + NATIVE]
            Detect = m.Detect
            report(
                failure=failure,
                name=m.__name__,
                dotted_entry=sys.modules[QUALIFIED] is m,
                bare_entry=sys.modules[MODULE] is m,
                loader=m.__loader__ is m.__spec__.loader,
                file=m.__file__ == m.__spec__.origin,
                package=m.__package__,
                has_path=hasattr(m, "__path__"),
                builtins=m.__builtins__ is builtins,
                test=[type(m.__test__).__name__, len(m.__test__)],
                native=getattr(m, NATIVE) is engine,
                class_module=Detect.__module__,
                class_qualname=Detect.__qualname__,
                class_shape=[type(Detect) is type, Detect.__bases__ == (object,)],
                swig_destroy=Detect.__dict__["__swig_destroy__"]
                             is engine.delete_KestrikDetect,
                registered=[args == (Detect,) for args in registrations()],
            )
        ''')
        self.assertIsNone(outcome["failure"])
        self.assertEqual(outcome["name"], "pkg." + MODULE)
        self.assertTrue(outcome["dotted_entry"])
        self.assertTrue(outcome["bare_entry"])
        self.assertTrue(outcome["loader"])
        self.assertTrue(outcome["file"])
        self.assertEqual(outcome["package"], "pkg")
        self.assertFalse(outcome["has_path"])
        self.assertTrue(outcome["builtins"])
        self.assertEqual(outcome["test"], ["dict", 0])
        self.assertTrue(outcome["native"])
        self.assertEqual(outcome["class_module"], MODULE)
        self.assertEqual(outcome["class_qualname"], "Detect")
        self.assertEqual(outcome["class_shape"], [True, True])
        self.assertTrue(outcome["swig_destroy"])
        self.assertEqual(outcome["registered"], [True])

    def test_the_names_it_stores_and_looks_up_are_interned(self):
        # The engine's module turns into one of a subclass, whose attribute
        # reads see the name objects the module looks its functions up by.
        engine = standin.engine_source(extra=textwrap.dedent('''
            import sys as _sys
            import types as _types

            looked_up = []


            class _Recording(_types.ModuleType):
                def __getattribute__(self, name):
                    looked_up.append(name)
                    return _types.ModuleType.__getattribute__(self, name)


            _sys.modules[__name__].__class__ = _Recording
        '''))
        outcome = self.scenario('''
            def is_interned(text):
                return sys.intern("".join(list(text))) is text

            def key(mapping, text):
                return next(k for k in mapping if k == text)

            m, failure = attempt_import()
            d = m.Detect("res", "model")
            for name, method in vars(m.Detect).items():
                if not name.startswith("_"):
                    getattr(d, name)(*[None] * (method.__code__.co_argcount - 1))
            looked_up = list(sys.modules["pkg." + NATIVE].looked_up)
            rows = [["module global " + text, is_interned(key(vars(m), text))]
                    for text in ("Detect", NATIVE, "__test__")]
            rows.append(["sys.modules key " + MODULE, is_interned(key(sys.modules, MODULE))])
            functions = sorted(set(name for name in looked_up if "KestrikDetect" in name))
            for function in functions:
                rows.append(["engine attribute " + function,
                             all(is_interned(name) for name in looked_up if name == function)])
            report(failure=failure, functions=functions, rows=rows)
        ''', engine)
        self.assertIsNone(outcome["failure"])
        self.assertEqual(outcome["functions"], sorted(standin.ENGINE_FUNCTIONS))
        for where, interned in outcome["rows"]:
            with self.subTest(where):
                self.assertTrue(interned)

    def test_a_taken_bare_name_is_left_alone(self):
        outcome = self.scenario('''
            import types
            placeholder = types.ModuleType(MODULE)
            sys.modules[MODULE] = placeholder
            m, failure = attempt_import()
            report(failure=failure, left_alone=sys.modules[MODULE] is placeholder,
                   dotted_entry=sys.modules[QUALIFIED] is m)
        ''')
        self.assertIsNone(outcome["failure"])
        self.assertTrue(outcome["left_alone"])
        self.assertTrue(outcome["dotted_entry"])

    def test_importing_again_after_removal_gives_the_same_module(self):
        outcome = self.scenario('''
            first, _ = attempt_import()
            Detect = first.Detect
            del sys.modules[QUALIFIED]
            del sys.modules[MODULE]
            again, failure = attempt_import()
            report(failure=failure, same_module=again is first,
                   same_class=again.Detect is Detect,
                   registrations=len(registrations()))
        ''')
        self.assertIsNone(outcome["failure"])
        self.assertTrue(outcome["same_module"])
        self.assertTrue(outcome["same_class"])
        self.assertEqual(outcome["registrations"], 1)

    def test_exec_on_a_second_module_object_is_refused(self):
        # Two module objects created before either is executed: once the
        # first has run, the second cannot be initialised.
        outcome = self.scenario('''
            import _imp
            import importlib.util
            import pkg
            spec = importlib.util.find_spec(QUALIFIED)
            first = _imp.create_dynamic(spec)
            second = _imp.create_dynamic(spec)
            _imp.exec_dynamic(first)
            try:
                _imp.exec_dynamic(second)
                failure = None
            except BaseException as e:
                failure = describe_exc(e)
            report(distinct=first is not second, failure=failure,
                   first_intact=hasattr(first, "Detect"),
                   again=_imp.exec_dynamic(first),
                   registrations=len(registrations()))
        ''')
        self.assertTrue(outcome["distinct"])
        failure = outcome["failure"]
        self.assertIsNotNone(failure)
        self.assertEqual(failure["type"], "RuntimeError")
        self.assertEqual(
            failure["message"],
            "Module '%s' has already been imported. Re-initialisation is "
            "not supported." % MODULE)
        self.assertEqual(module_entries(failure), [])
        self.assertTrue(outcome["first_intact"])
        self.assertEqual(outcome["again"], 0)
        self.assertEqual(outcome["registrations"], 1)


class TestModuleAttributesFromSpec(ScenarioCase):
    """The create step alone, given hand-made module specs."""

    CREATE = '''
        import _imp
        import os
        import pkg

        LOADER = object()
        LOCATIONS = ["somewhere"]
        PATH = os.path.join(os.path.dirname(pkg.__file__), MODULE + ".so")


        class Spec(object):
            """Reads like a module spec.  The interpreter needs `origin` to
            load the library, so the values in `later` (a value, or an
            exception to raise) take over only once the create step has read
            `loader`, the first attribute it copies."""

            def __init__(self, loader, parent, locations, later):
                self.name = QUALIFIED
                self.origin = PATH
                self.parent = parent
                self.submodule_search_locations = locations
                self._loader = loader
                self._later = later
                self._loader_read = False

            def __getattribute__(self, name):
                get = object.__getattribute__
                if name == "loader":
                    self._loader_read = True
                    return get(self, "_loader")
                later = get(self, "_later")
                if get(self, "_loader_read") and name in later:
                    if isinstance(later[name], BaseException):
                        raise later[name]
                    return later[name]
                return get(self, name)


        def shown(module, key):
            value = vars(module).get(key, "<absent>")
            if value is LOADER:
                return "<loader>"
            if value is LOCATIONS:
                return "<locations>"
            if value == PATH:
                return "<origin>"
            return value


        spec = Spec({loader}, {parent}, {locations}, {later})
        try:
            module = _imp.create_dynamic(spec)
        except BaseException as e:
            report(failure=describe_exc(e))
        else:
            report(failure=None, attributes=dict(
                (key, shown(module, key)) for key in
                ("__name__", "__loader__", "__file__", "__package__",
                 "__path__")))
    '''

    # label, loader, parent, search locations, values read later, expected
    # module attributes
    CASES = (
        ("a plain module", "LOADER", "'pkg'", "None", "{}",
         {"__loader__": "<loader>", "__file__": "<origin>",
          "__package__": "pkg", "__path__": "<absent>"}),
        ("search locations become __path__", "LOADER", "'pkg'", "LOCATIONS",
         "{}",
         {"__loader__": "<loader>", "__file__": "<origin>",
          "__package__": "pkg", "__path__": "<locations>"}),
        ("None values are copied", "None", "None", "None",
         "{'origin': None}",
         {"__loader__": None, "__file__": None, "__package__": None,
          "__path__": "<absent>"}),
        ("missing attributes are skipped", "LOADER", "'pkg'", "LOCATIONS",
         "{'origin': AttributeError('origin'),"
         " 'submodule_search_locations': AttributeError('locations')}",
         {"__loader__": "<loader>", "__file__": "<absent>",
          "__package__": "pkg", "__path__": "<absent>"}),
    )

    def create(self, loader, parent, locations, later):
        return self.scenario(self.CREATE.format(
            loader=loader, parent=parent, locations=locations, later=later))

    def test_spec_attributes_are_copied(self):
        for label, loader, parent, locations, later, expected in self.CASES:
            with self.subTest(label):
                outcome = self.create(loader, parent, locations, later)
                self.assertIsNone(outcome["failure"])
                expected = dict(expected, __name__="pkg." + MODULE)
                self.assertEqual(outcome["attributes"], expected)

    def test_a_failing_spec_read_fails_the_create_step(self):
        outcome = self.create("LOADER", "'pkg'", "None",
                              "{'parent': LookupError('parent unknown')}")
        failure = outcome["failure"]
        self.assertIsNotNone(failure)
        self.assertEqual([failure["type"], failure["message"]],
                         ["LookupError", "parent unknown"])
        self.assertEqual(module_entries(failure), [])


class TestEarlyExecFailure(ScenarioCase):
    def test_refused_builtins(self):
        # The exec step, run straight from the module definition on a module
        # object that refuses __builtins__, fails while its globals still
        # lack that name: the entry's frame is made all the same.
        outcome = self.scenario('''
            import ctypes
            import os
            import types

            import pkg


            class Refusing(types.ModuleType):
                def __setattr__(self, name, value):
                    if name == "__builtins__":
                        raise LookupError("no builtins here")
                    types.ModuleType.__setattr__(self, name, value)


            library = ctypes.PyDLL(os.path.join(os.path.dirname(pkg.__file__), MODULE + ".so"))
            init = getattr(library, "PyInit_" + MODULE)
            init.restype = ctypes.c_void_p
            exec_def = ctypes.pythonapi.PyModule_ExecDef
            exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
            exec_def.restype = ctypes.c_int
            try:
                exec_def(Refusing(QUALIFIED), init())
                failure = None
            except BaseException as e:
                failure = describe_exc(e)
            report(failure=failure)
        ''')
        failure = outcome["failure"]
        self.assertIsNotNone(failure, "the exec step succeeded")
        self.assertEqual([failure["type"], failure["message"]],
                         ["LookupError", "no builtins here"])
        line = expect.EARLY_EXEC_FAILURE_LINE
        self.assertEqual(module_entries(failure), [init_entry(line)] if line else [])


class TestNativeImport(ScenarioCase):
    def test_top_level_import_fails_at_the_relative_import(self):
        outcome = self.scenario('''
            import os
            import pkg
            sys.path.insert(0, os.path.dirname(pkg.__file__))
            m, failure = attempt_import(MODULE)
            report(failure=failure)
        ''')
        self.assert_import_failure(outcome["failure"], "ImportError", 5)

    def test_package_without_the_engine(self):
        extra = {}
        if expect.WRONG_NATIVE:
            extra[expect.WRONG_NATIVE + ".py"] = standin.engine_source()
        outcome = self.scenario('''
            m, failure = attempt_import()
            report(failure=failure)
        ''', engine_src=False, extra_files=extra)
        self.assert_import_failure(outcome["failure"], "ImportError", 5,
                                   "cannot import name %s" % NATIVE)

    def test_engine_found_only_in_sys_modules(self):
        outcome = self.scenario('''
            import pkg
            engine = importlib.import_module("pkg." + NATIVE)
            delattr(pkg, NATIVE)
            m, failure = attempt_import()
            report(failure=failure,
                   native=m is not None and getattr(m, NATIVE) is engine)
        ''')
        if expect.SYS_MODULES_FALLBACK:
            self.assertIsNone(outcome["failure"])
            self.assertTrue(outcome["native"])
        else:
            self.assert_import_failure(outcome["failure"], "ImportError", 5,
                                       "cannot import name %s" % NATIVE)

    def test_none_in_sys_modules_is_no_engine(self):
        # None under "<package>.<native>" is the interpreter's mark of a
        # module that does not exist. The parent is a plain module: a real
        # package would make the relative import itself refuse the name.
        outcome = self.scenario('''
            import _imp
            import importlib.util
            import types
            sys.modules["plain"] = types.ModuleType("plain")
            sys.modules["plain." + NATIVE] = None
            m = importlib.util.module_from_spec(
                importlib.util.find_spec(QUALIFIED))
            m.__package__ = "plain"
            sys.modules[QUALIFIED] = m
            try:
                _imp.exec_dynamic(m)
                failure = None
            except BaseException as e:
                failure = describe_exc(e)
            report(failure=failure)
        ''')
        self.assert_import_failure(outcome["failure"], "ImportError", 5,
                                   "cannot import name %s" % NATIVE)

    # The package raises LookupError when the engine attribute is read,
    # except for the import system's own presence check, which would
    # otherwise fail inside the import call itself.
    RAISING_PACKAGE = textwrap.dedent('''
        import sys
        import types


        class _Package(types.ModuleType):
            def __getattribute__(self, name):
                if (name == {native!r} and
                        sys._getframe(1).f_code.co_name != "_handle_fromlist"):
                    raise LookupError("package read failed")
                return types.ModuleType.__getattribute__(self, name)


        sys.modules[__name__].__class__ = _Package
    ''').format(native=NATIVE)

    def test_other_failure_of_the_package_read(self):
        outcome = self.scenario('''
            m, failure = attempt_import()
            report(failure=failure)
        ''', extra_files={"__init__.py": self.RAISING_PACKAGE})
        if expect.PACKAGE_READ_ERROR_BECOMES_IMPORT_ERROR:
            self.assert_import_failure(outcome["failure"], "ImportError", 5,
                                       "cannot import name %s" % NATIVE)
        else:
            self.assert_import_failure(outcome["failure"], "LookupError", 5,
                                       "package read failed")


class TestEngineHooks(ScenarioCase):
    FAILED_IMPORT = '''
        m, failure = attempt_import()
        failed = sys.modules.get(MODULE)
        report(failure=failure,
               has_native=hasattr(failed, NATIVE),
               has_detect=hasattr(failed, "Detect"),
               registrations=len(registrations()))
    '''

    def test_engine_without_delete(self):
        outcome = self.scenario(self.FAILED_IMPORT, standin.engine_source(
            missing=["delete_KestrikDetect"]))
        self.assert_import_failure(outcome["failure"], "AttributeError", 47)
        self.assertIn("delete_KestrikDetect", outcome["failure"]["message"])
        self.assertTrue(outcome["has_native"])
        self.assertFalse(outcome["has_detect"])

    def test_engine_without_register(self):
        outcome = self.scenario(self.FAILED_IMPORT, standin.engine_source(
            missing=["KestrikDetect_swigregister"]))
        self.assert_import_failure(outcome["failure"], "AttributeError", 49)
        self.assertIn("KestrikDetect_swigregister",
                      outcome["failure"]["message"])
        self.assertTrue(outcome["has_native"])
        self.assertTrue(outcome["has_detect"])

    def test_failing_register(self):
        outcome = self.scenario(self.FAILED_IMPORT, standin.engine_source(
            raising=["KestrikDetect_swigregister"]))
        self.assert_import_failure(outcome["failure"], "RuntimeError", 49,
                                   "KestrikDetect_swigregister failed")
        self.assertEqual(outcome["registrations"], 1)

    def test_class_creation_failure(self):
        # type() runs __set_name__ on every namespace value, so the captured
        # delete function can make the class creation itself fail.
        engine = standin.engine_source(extra=textwrap.dedent('''
            class _Destructor(object):
                def __set_name__(self, owner, name):
                    raise LookupError("set_name failed")


            delete_KestrikDetect = _Destructor()
        '''))
        outcome = self.scenario(self.FAILED_IMPORT, engine)
        failure = outcome["failure"]
        self.assertEqual(module_entries(failure), [init_entry(7)])
        # Before 3.12 type() wraps the error in a RuntimeError of its own.
        self.assertIn("set_name failed", failure["message"] + failure["cause"])
        self.assertFalse(outcome["has_detect"])

    def test_import_after_a_failed_one_starts_over(self):
        engine = standin.engine_source(extra=textwrap.dedent('''
            _register = KestrikDetect_swigregister
            _failures = [RuntimeError("not yet")]


            def KestrikDetect_swigregister(*args):
                if _failures:
                    raise _failures.pop()
                return _register(*args)
        '''))
        outcome = self.scenario('''
            first, failure = attempt_import()
            failed = sys.modules[MODULE]
            second, second_failure = attempt_import()
            report(failure=failure, second_failure=second_failure,
                   new_module=second is not failed,
                   new_class=second.Detect is not failed.Detect,
                   bare_entry_kept=sys.modules[MODULE] is failed,
                   registered=[args[0] is second.Detect
                               for args in registrations()])
        ''', engine)
        self.assert_import_failure(outcome["failure"], "RuntimeError", 49,
                                   "not yet")
        self.assertIsNone(outcome["second_failure"])
        self.assertTrue(outcome["new_module"])
        self.assertTrue(outcome["new_class"])
        self.assertTrue(outcome["bare_entry_kept"])
        self.assertEqual(outcome["registered"], [True])


class TestSecondInterpreter(ScenarioCase):
    # import_in_subinterpreter(QUALIFIED) -> (status, None when it gave a
    # module with its class, else what it gave or raised).
    IMPORT_IN_SUBINTERPRETER = process.SUBINTERPRETER_IMPORT

    AFTER_THE_MAIN_INTERPRETER = textwrap.dedent(IMPORT_IN_SUBINTERPRETER) + textwrap.dedent('''
        first, first_failure = attempt_import()
        status, failure = import_in_subinterpreter(QUALIFIED)
        report(first_failure=first_failure, status=status, failure=failure)
    ''')

    def assert_refused(self, status, failure):
        self.assertEqual(status, 0)
        self.assertEqual(failure, ["ImportError", SUBINTERPRETER_MESSAGE])

    def test_after_a_successful_import(self):
        outcome = self.scenario(self.AFTER_THE_MAIN_INTERPRETER)
        self.assertIsNone(outcome["first_failure"])
        self.assert_refused(outcome["status"], outcome["failure"])

    def test_after_a_failed_import(self):
        outcome = self.scenario(self.AFTER_THE_MAIN_INTERPRETER, standin.engine_source(
            missing=["delete_KestrikDetect"]))
        self.assertIsNotNone(outcome["first_failure"])
        self.assert_refused(outcome["status"], outcome["failure"])

    def test_after_an_ended_subinterpreter(self):
        # The second subinterpreter may get the first one's state record
        # back from the allocator.
        outcome = self.scenario(textwrap.dedent(self.IMPORT_IN_SUBINTERPRETER) + textwrap.dedent('''
            first = import_in_subinterpreter(QUALIFIED)
            second = import_in_subinterpreter(QUALIFIED)
            report(first=first, second=second)
        '''))
        self.assertEqual(outcome["first"], [0, None])
        self.assert_refused(*outcome["second"])


if __name__ == "__main__":
    unittest.main()
