"""What the method objects of Detect show to Python.

Attribute reads, assignment and deletion with their exact errors, the
warnings of the defaults setters, repr, pickling, code objects and
introspection, descriptor reads, and the properties of the function type.
Every test that changes a method object puts it back.
"""
import gc
import inspect
import os
import pickle
import re
import sys
import types
import unittest
import warnings
import weakref

from support import deliverable, expect, loaded

METHOD_NAMES = [
    "__init__", "Reset", "RunDetection", "SetSensitivity",
    "SetHighSensitivity", "GetSensitivity", "SetAudioGain", "UpdateModel",
    "NumHotwords", "ApplyFrontend", "SampleRate", "NumChannels",
    "BitsPerSample",
]

# name: (co_argcount, co_nlocals, co_flags, co_varnames, co_firstlineno)
CODE = {
    "__init__": (3, 3, 3, ("self", "resource_filename", "model_str"), 8),
    "Reset": (1, 1, 3, ("self",), 11),
    "RunDetection": (1, 2, 7, ("self", "args"), 14),
    "SetSensitivity": (2, 2, 3, ("self", "sensitivity_str"), 17),
    "SetHighSensitivity": (2, 2, 3, ("self", "high_sensitivity_str"), 20),
    "GetSensitivity": (1, 1, 3, ("self",), 23),
    "SetAudioGain": (2, 2, 3, ("self", "audio_gain"), 26),
    "UpdateModel": (1, 1, 3, ("self",), 29),
    "NumHotwords": (1, 1, 3, ("self",), 32),
    "ApplyFrontend": (2, 2, 3, ("self", "apply_frontend"), 35),
    "SampleRate": (1, 1, 3, ("self",), 38),
    "NumChannels": (1, 1, 3, ("self",), 41),
    "BitsPerSample": (1, 1, 3, ("self",), 44),
}

CO_VARARGS = 0x04
# Interpreters before 3.11 add this flag to every code object without free
# variables, whatever flags the constructor is given.
CO_NOFREE = 0x40

REPR = re.compile(r"^<(\S+) (\S+) at (0x[0-9a-f]+)>$")

NOT_A_STRING = 5


def signature_text(names, variadic, drop_self):
    params = list(names[1:] if drop_self else names)
    if variadic:
        params[-1] = "*" + params[-1]
    return "(%s)" % ", ".join(params)


class MethodObjectTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        loaded.share_instance(cls)

    def method(self, name="SetSensitivity"):
        return self.Detect.__dict__[name]

    def keep(self, m, attribute):
        """Restore `attribute` of `m` when the test ends, quietly."""
        saved = getattr(m, attribute)

        def restore():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                setattr(m, attribute, saved)
        self.addCleanup(restore)

    def word(self, m):
        return REPR.match(repr(m)).group(1)


class Reads(MethodObjectTest):

    def test_plain_reads(self):
        for name in METHOD_NAMES:
            m = self.method(name)
            with self.subTest(method=name):
                self.assertEqual(m.__name__, name)
                self.assertEqual(m.__qualname__, "Detect." + name)
                self.assertEqual(m.__module__, deliverable.MODULE)
                self.assertIsNone(m.__doc__)
                self.assertIs(m.__globals__, self.module.__dict__)
                self.assertIsNone(m.__closure__)
                self.assertIsNone(m.__defaults__)
                self.assertIsNone(m.__kwdefaults__)

    def test_aliases_read_the_same_values(self):
        m = self.method()
        for alias, name in [("func_name", "__name__"), ("func_doc", "__doc__"),
                            ("func_dict", "__dict__"),
                            ("func_globals", "__globals__"),
                            ("func_closure", "__closure__"),
                            ("func_code", "__code__"),
                            ("func_defaults", "__defaults__")]:
            with self.subTest(alias=alias):
                self.assertIs(getattr(m, alias), getattr(m, name))

    def test_aliases_write_the_same_values(self):
        m = self.method()
        for alias, name, value in [("func_name", "__name__", "renamed"),
                                   ("func_doc", "__doc__", "documented"),
                                   ("func_dict", "__dict__", {"k": 1}),
                                   ("func_defaults", "__defaults__", (1,))]:
            with self.subTest(alias=alias):
                self.keep(m, name)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    setattr(m, name, value)
                self.assertIs(getattr(m, alias), value)

    def test_values_made_on_first_read_are_kept(self):
        for name in METHOD_NAMES:
            m = self.method(name)
            with self.subTest(method=name):
                self.assertIs(m.__name__, m.__name__)
                self.assertIs(m.__name__, sys.intern("".join(list(name))))
                self.assertEqual(m.__dict__, {})
                self.assertIs(m.__dict__, m.__dict__)
                self.assertEqual(m.__annotations__, {})
                self.assertIs(m.__annotations__, m.__annotations__)

    def test_profile_attributes(self):
        m = self.method("Reset")
        if expect.METHOD_HAS_SELF:
            self.assertIsNone(m.__self__)
        else:
            self.assertRaises(AttributeError, getattr, m, "__self__")
        if expect.METHOD_HAS_IS_COROUTINE:
            self.assertIs(m._is_coroutine, False)
        else:
            self.assertRaises(AttributeError, getattr, m, "_is_coroutine")

    def test_repr(self):
        m = self.method("Reset")
        match = REPR.match(repr(m))
        self.assertIsNotNone(match, repr(m))
        self.assertEqual(match.group(2), "Detect.Reset")
        self.assertEqual(match.group(3), hex(id(m)))

    def test_reduce_gives_the_qualified_name(self):
        m = self.method("Reset")
        self.assertEqual(m.__reduce__(), "Detect.Reset")
        self.assertEqual(m.__reduce__(1, "two", None), "Detect.Reset")

    def test_pickle_round_trip_gives_the_same_object(self):
        self.assertIs(sys.modules[deliverable.MODULE], self.module)
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            with self.subTest(protocol=protocol):
                data = pickle.dumps(self.Detect.Reset, protocol)
                self.assertIs(pickle.loads(data), self.Detect.Reset)

    def test_code_objects(self):
        for name in METHOD_NAMES:
            code = self.method(name).__code__
            argcount, nlocals, flags, varnames, firstlineno = CODE[name]
            with self.subTest(method=name):
                self.assertIsInstance(code, types.CodeType)
                self.assertEqual(code.co_argcount, argcount)
                self.assertEqual(code.co_nlocals, nlocals)
                got_flags = code.co_flags
                if deliverable.PYTHON_VERSION < (3, 11):
                    got_flags &= ~CO_NOFREE
                self.assertEqual(got_flags, flags)
                self.assertEqual(code.co_varnames, varnames)
                self.assertEqual(code.co_firstlineno, firstlineno)
                self.assertEqual(code.co_filename, deliverable.SOURCE_FILE)
                self.assertEqual(code.co_name, name)
                self.assertEqual(code.co_kwonlyargcount, 0)
                self.assertEqual(getattr(code, "co_posonlyargcount", 0), 0)
                self.assertEqual(code.co_stacksize, expect.CODE_STACKSIZE)
                self.assertEqual(code.co_code, b"")
                self.assertEqual(code.co_consts, ())
                self.assertEqual(code.co_names, ())
                self.assertEqual(code.co_freevars, ())
                self.assertEqual(code.co_cellvars, ())
                if deliverable.PYTHON_VERSION >= (3, 11):
                    self.assertEqual(code.co_qualname, name)

    def test_one_parameter_methods_share_variable_names_by_profile(self):
        problems = expect.varnames_sharing_problems(self.Detect)
        if problems is None:
            self.skipTest("this interpreter makes co_varnames anew at each read")
        self.assertEqual(problems, [])

    def test_signatures(self):
        for name in METHOD_NAMES:
            _, _, flags, varnames, _ = CODE[name]
            variadic = bool(flags & CO_VARARGS)
            with self.subTest(method=name):
                self.assertEqual(
                    str(inspect.signature(self.method(name))),
                    signature_text(varnames, variadic, drop_self=False))
                self.assertEqual(
                    str(inspect.signature(getattr(self.d, name))),
                    signature_text(varnames, variadic, drop_self=True))


def is_interned(text):
    """Whether `text` is the interpreter's interned string of its value:
    interning a copy gives `text` back only when `text` was interned."""
    return sys.intern("".join(list(text))) is text


class InternedNames(MethodObjectTest):
    """The names the module makes interned, where Python code meets them:
    an attribute lookup that finds one compares by identity, not by value.
    The parameter names and the names in code objects are not read here:
    the code constructor interns some of them whatever it is given."""

    def namespace_key(self, text):
        return next(key for key in self.Detect.__dict__ if key == text)

    def test_names_that_the_class_and_methods_hold(self):
        Detect = self.Detect
        rows = [
            ("Detect.__name__", Detect.__name__, "Detect"),
            ("Detect.__qualname__", Detect.__qualname__, "Detect"),
            ("Detect.__module__", Detect.__module__, deliverable.MODULE),
        ]
        for key in METHOD_NAMES + ["__module__", "__swig_destroy__"]:
            rows.append(("key %s of Detect.__dict__" % key, self.namespace_key(key), key))
        for name in METHOD_NAMES:
            m = self.method(name)
            rows += [
                ("%s.__qualname__" % name, m.__qualname__, "Detect." + name),
                ("%s.__module__" % name, m.__module__, deliverable.MODULE),
            ]
        for where, text, value in rows:
            with self.subTest(where):
                self.assertEqual(text, value)
                self.assertTrue(is_interned(text))


class Descriptor(MethodObjectTest):

    def test_read_through_the_class_is_the_namespace_object(self):
        for name in METHOD_NAMES:
            with self.subTest(method=name):
                self.assertIs(getattr(self.Detect, name), self.method(name))

    def test_reads_through_an_instance_give_new_bound_methods(self):
        for name in METHOD_NAMES:
            first, second = getattr(self.d, name), getattr(self.d, name)
            with self.subTest(method=name):
                self.assertIsInstance(first, types.MethodType)
                self.assertEqual(first, second)
                self.assertIsNot(first, second)
                self.assertIs(first.__func__, self.method(name))
                self.assertIs(first.__self__, self.d)

    def test_get_with_an_instance(self):
        m = self.method("Reset")
        for args in [(self.d,), (self.d, self.Detect)]:
            bound = m.__get__(*args)
            self.assertIsInstance(bound, types.MethodType)
            self.assertIs(bound.__self__, self.d)
            self.assertIs(bound.__func__, m)

    def test_get_with_none_as_the_instance(self):
        m = self.method("Reset")
        got = m.__get__(None, self.Detect)
        if expect.GET_NONE_GIVES_FUNCTION:
            self.assertIs(got, m)
        else:
            self.assertIsInstance(got, types.MethodType)
            self.assertIsNone(got.__self__)
            self.assertIs(got.__func__, m)

    def test_instance_dictionary_hides_the_method(self):
        d = self.Detect("res", "model")
        d.__dict__["Reset"] = 5
        self.assertEqual(d.Reset, 5)
        self.assertIsInstance(self.d.Reset, types.MethodType)


class Assignment(MethodObjectTest):

    def assertTypeError(self, message, action):
        with self.assertRaises(TypeError) as caught:
            action()
        self.assertEqual(str(caught.exception), message)

    def test_names(self):
        class Name(str):
            pass
        m = self.method()
        for attribute, aliases in [("__name__", ("__name__", "func_name")),
                                   ("__qualname__", ("__qualname__",))]:
            self.keep(m, attribute)
            message = "%s must be set to a string object" % attribute
            for alias in aliases:
                with self.subTest(attribute=alias):
                    for value in ["Other", Name("Named")]:
                        setattr(m, alias, value)
                        self.assertIs(getattr(m, attribute), value)
                    self.assertTypeError(
                        message, lambda: setattr(m, alias, NOT_A_STRING))
                    self.assertTypeError(message, lambda: delattr(m, alias))
                    self.assertEqual(getattr(m, attribute), "Named")

    def test_qualname_shows_in_repr_and_reduce(self):
        m = self.method("Reset")
        self.keep(m, "__qualname__")
        m.__qualname__ = "Elsewhere.Reset"
        self.assertEqual(REPR.match(repr(m)).group(2), "Elsewhere.Reset")
        self.assertEqual(m.__reduce__(), "Elsewhere.Reset")

    def test_module_and_doc_take_anything_and_delete_to_none(self):
        m = self.method()
        marker = object()
        for attribute, aliases in [("__module__", ("__module__",)),
                                   ("__doc__", ("__doc__", "func_doc"))]:
            self.keep(m, attribute)
            for alias in aliases:
                with self.subTest(attribute=alias):
                    setattr(m, alias, marker)
                    self.assertIs(getattr(m, attribute), marker)
                    delattr(m, alias)
                    self.assertIsNone(getattr(m, attribute))

    def test_dict(self):
        class Namespace(dict):
            pass
        m = self.method()
        self.keep(m, "__dict__")
        for alias in ["__dict__", "func_dict"]:
            with self.subTest(attribute=alias):
                replacement = Namespace(colour="red")
                setattr(m, alias, replacement)
                self.assertIs(m.__dict__, replacement)
                self.assertEqual(m.colour, "red")
                m.size = 3
                self.assertEqual(replacement["size"], 3)
                del m.size
                self.assertNotIn("size", replacement)
                self.assertTypeError(
                    "setting function's dictionary to a non-dict",
                    lambda: setattr(m, alias, [("a", 1)]))
                self.assertTypeError(
                    "function's dictionary may not be deleted",
                    lambda: delattr(m, alias))
                self.assertIs(m.__dict__, replacement)

    def test_annotations(self):
        m = self.method()
        self.keep(m, "__annotations__")
        first = m.__annotations__
        stored = {"return": int}
        m.__annotations__ = stored
        self.assertIs(m.__annotations__, stored)
        self.assertTypeError("__annotations__ must be set to a dict object",
                             lambda: setattr(m, "__annotations__", []))
        self.assertIs(m.__annotations__, stored)
        for clear in [lambda: setattr(m, "__annotations__", None),
                      lambda: delattr(m, "__annotations__")]:
            clear()
            fresh = m.__annotations__
            self.assertEqual(fresh, {})
            self.assertIsNot(fresh, stored)
            self.assertIsNot(fresh, first)
            stored = fresh

    def test_read_only_attributes(self):
        m = self.method()
        names = ["__globals__", "func_globals", "__closure__",
                 "func_closure", "__code__", "func_code"]
        if expect.METHOD_HAS_IS_COROUTINE:
            names.append("_is_coroutine")
        if expect.METHOD_HAS_SELF:
            names.append("__self__")
        for name in names:
            before = getattr(m, name)
            with self.subTest(attribute=name):
                self.assertRaises(AttributeError, setattr, m, name, None)
                self.assertRaises(AttributeError, delattr, m, name)
                self.assertIs(getattr(m, name), before)

    def test_other_attributes_land_in_the_instance_dictionary(self):
        m = self.method("Reset")
        m.note = "kept"
        self.addCleanup(lambda: m.__dict__.pop("note", None))
        self.assertEqual(m.__dict__["note"], "kept")
        del m.note
        self.assertNotIn("note", m.__dict__)
        self.assertRaises(AttributeError, getattr, m, "note")


class DefaultsSetters(MethodObjectTest):
    """__defaults__ and __kwdefaults__: type checks, warnings, no effect."""

    CASES = [
        # (attribute written, attribute read, good values, bad value, message)
        ("__defaults__", "__defaults__", [(1, 2), None], [1],
         "__defaults__ must be set to a tuple object"),
        ("func_defaults", "__defaults__", [(1,), None], [1],
         "__defaults__ must be set to a tuple object"),
        ("__kwdefaults__", "__kwdefaults__", [{"a": 1}, None], (1,),
         "__kwdefaults__ must be set to a dict object"),
    ]

    def warning_text(self, m, attribute):
        return ("changes to %s.%s will not currently affect the values used "
                "in function calls" % (self.word(m), attribute))

    def recorded(self, action):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            action()
        return caught

    def assertWarnedOnce(self, caught, text, action):
        """One RuntimeWarning `text`, pointing at the line of `action` (a
        lambda that assigns or deletes) as the place of the assignment."""
        if not expect.DEFAULTS_SETTERS_WARN:
            self.assertEqual(caught, [])
            return
        self.assertEqual(len(caught), 1)
        self.assertIs(caught[0].category, RuntimeWarning)
        self.assertEqual(str(caught[0].message), text)
        self.assertEqual(os.path.basename(caught[0].filename),
                         os.path.basename(__file__))
        self.assertEqual(caught[0].lineno, action.__code__.co_firstlineno)

    def test_assign_and_delete(self):
        m = self.method("Reset")
        for written, read, good, bad, message in self.CASES:
            self.keep(m, read)
            text = self.warning_text(m, read)
            with self.subTest(attribute=written):
                for value in good:
                    assign = lambda: setattr(m, written, value)  # noqa: E731
                    self.assertWarnedOnce(self.recorded(assign), text, assign)
                    self.assertIs(getattr(m, read), value)
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    setattr(m, written, good[0])
                delete = lambda: delattr(m, written)  # noqa: E731
                self.assertWarnedOnce(self.recorded(delete), text, delete)
                self.assertIsNone(getattr(m, read))
                with warnings.catch_warnings():
                    warnings.simplefilter("error")
                    with self.assertRaises(TypeError) as raised:
                        setattr(m, written, bad)
                self.assertEqual(str(raised.exception), message)
                self.assertIsNone(getattr(m, read))

    def test_warning_as_error_stores_nothing(self):
        m = self.method("Reset")
        for written, read, good, _, _ in self.CASES:
            self.keep(m, read)
            with self.subTest(attribute=written):
                with warnings.catch_warnings():
                    warnings.simplefilter("error", RuntimeWarning)
                    if expect.DEFAULTS_SETTERS_WARN:
                        with self.assertRaises(RuntimeWarning) as raised:
                            setattr(m, written, good[0])
                        self.assertEqual(str(raised.exception),
                                         self.warning_text(m, read))
                        self.assertIsNone(getattr(m, read))
                    else:
                        setattr(m, written, good[0])
                        self.assertIs(getattr(m, read), good[0])

    def test_none_clears_the_stored_value(self):
        # Assigned None, the method object holds no value at all, as after
        # a deletion: it refers to the same objects as before.
        m = self.method("Reset")
        for written, read, good, _, _ in self.CASES:
            self.keep(m, read)
            with self.subTest(attribute=written):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    delattr(m, written)
                    cleared = [id(o) for o in gc.get_referents(m)]
                    setattr(m, written, good[0])
                    setattr(m, written, None)
                self.assertEqual([id(o) for o in gc.get_referents(m)], cleared)
                self.assertIsNone(getattr(m, read))

    def test_stored_defaults_do_not_take_part_in_binding(self):
        m = self.method("SetSensitivity")
        self.keep(m, "__defaults__")
        self.keep(m, "__kwdefaults__")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            m.__defaults__ = ("default",)
            m.__kwdefaults__ = {"sensitivity_str": "default"}
        with self.assertRaises(TypeError) as caught:
            self.d.SetSensitivity()
        self.assertEqual(
            str(caught.exception),
            "SetSensitivity() takes exactly 2 positional arguments (1 given)")


class FunctionType(MethodObjectTest):

    def test_all_methods_share_one_type(self):
        kinds = set(type(self.method(name)) for name in METHOD_NAMES)
        self.assertEqual(len(kinds), 1)

    def test_not_an_interpreter_function(self):
        m = self.method("Reset")
        for kind in [types.FunctionType, types.BuiltinFunctionType,
                     types.MethodType]:
            self.assertNotIsInstance(m, kind)

    def test_type_name(self):
        kind = type(self.method("Reset"))
        self.assertNotIn(".", kind.__name__)
        if expect.FUNCTION_TYPE_MODULE is None:
            self.assertNotEqual(kind.__module__, "builtins")
        else:
            self.assertEqual(kind.__module__, expect.FUNCTION_TYPE_MODULE)

    def test_subclassing(self):
        kind = type(self.method("Reset"))
        if expect.FUNCTION_TYPE_SUBCLASSABLE:
            sub = type("Sub", (kind,), {})
            self.assertTrue(issubclass(sub, kind))
        else:
            self.assertRaises(TypeError, type, "Sub", (kind,), {})

    def test_identity_equality_and_hashing(self):
        m = self.method("Reset")
        other = self.method("GetSensitivity")
        self.assertTrue(m == m)
        self.assertFalse(m != m)
        self.assertNotEqual(m, other)
        self.assertEqual(hash(m), object.__hash__(m))
        self.assertEqual({m: 1, other: 2}[m], 1)

    def test_weak_references(self):
        m = self.method("Reset")
        ref = weakref.ref(m)
        self.assertIs(ref(), m)


if __name__ == "__main__":
    unittest.main()
