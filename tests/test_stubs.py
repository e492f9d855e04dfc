"""The type stub beside the library, against the module it describes.

The stub (<module>.pyi beside DETECT_LIBRARY) is read with ast, never
imported. Each method of Detect must have the parameters, in the same order
and of the same kinds, that inspect.signature reads from the imported
module; the stub declares nothing the module lacks, and no type that the
module's own contract does not fix.
"""

import ast
import inspect
import unittest

from support import deliverable, loaded

P = inspect.Parameter


def read_stub():
    with open(deliverable.STUB) as stub:
        return ast.parse(stub.read(), deliverable.STUB)


def class_body(tree, name):
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name == name:
            return node.body
    raise AssertionError("no class %s in %s" % (name, deliverable.STUB))


def stub_parameters(function):
    """(name, kind) of each parameter of a def, in order."""
    arguments = function.args
    found = [(a.arg, P.POSITIONAL_ONLY)
             for a in getattr(arguments, "posonlyargs", [])]
    found += [(a.arg, P.POSITIONAL_OR_KEYWORD) for a in arguments.args]
    if arguments.vararg:
        found.append((arguments.vararg.arg, P.VAR_POSITIONAL))
    found += [(a.arg, P.KEYWORD_ONLY) for a in arguments.kwonlyargs]
    if arguments.kwarg:
        found.append((arguments.kwarg.arg, P.VAR_KEYWORD))
    return found


def annotation(node):
    """An annotation as text: a name, or "None"."""
    if node is None:
        return None
    if isinstance(node, ast.Name):
        return node.id
    if getattr(node, "value", False) is None:  # NameConstant / Constant
        return "None"
    return ast.dump(node)


class StubAgainstModule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.loaded = loaded.load()
        cls.tree = read_stub()
        cls.body = class_body(cls.tree, "Detect")
        cls.defs = [node for node in cls.body
                    if isinstance(node, ast.FunctionDef)]
        namespace = vars(cls.loaded.Detect)
        method_type = type(namespace["__init__"])
        cls.methods = [(name, value) for name, value in namespace.items()
                       if type(value) is method_type]

    def test_defs_are_the_methods_in_namespace_order(self):
        self.assertEqual(len(self.methods), 13)
        self.assertEqual([node.name for node in self.defs],
                         [name for name, _ in self.methods])

    def test_parameters_as_inspect_reads_them(self):
        stub = dict((node.name, node) for node in self.defs)
        for name, method in self.methods:
            with self.subTest(method=name):
                runtime = inspect.signature(method).parameters.values()
                self.assertEqual(stub_parameters(stub[name]),
                                 [(p.name, p.kind) for p in runtime])
                self.assertEqual([p.name for p in runtime
                                  if p.default is not P.empty], [])
                arguments = stub[name].args
                self.assertEqual(arguments.defaults, [])
                self.assertEqual(arguments.kw_defaults, [])

    def test_types_only_where_the_module_fixes_them(self):
        # The engine's values are Any; __init__ alone returns None, and
        # self is left to the checker.
        for node in self.defs:
            with self.subTest(method=node.name):
                arguments = node.args
                self.assertIsNone(annotation(arguments.args[0].annotation))
                others = arguments.args[1:] + (
                    [arguments.vararg] if arguments.vararg else [])
                self.assertEqual([annotation(a.annotation) for a in others],
                                 ["Any"] * len(others))
                self.assertEqual(annotation(node.returns),
                                 "None" if node.name == "__init__" else "Any")

    def test_other_class_entries_are_attributes_of_the_class(self):
        attributes = [node for node in self.body
                      if not isinstance(node, ast.FunctionDef)]
        self.assertEqual([node.target.id for node in attributes
                          if isinstance(node, ast.AnnAssign)
                          and node.value is None],
                         ["__swig_destroy__"])
        self.assertEqual(len(attributes), 1)
        self.assertIn("__swig_destroy__", vars(self.loaded.Detect))

    def test_module_names(self):
        declared = []
        for node in self.tree.body:
            if isinstance(node, ast.ClassDef):
                declared.append(node.name)
            elif isinstance(node, ast.AnnAssign):
                declared.append(node.target.id)
        module = vars(self.loaded.module)
        self.assertEqual(declared, ["__test__", "Detect"])
        self.assertEqual(module["__test__"], {})
        self.assertEqual([name for name in module if not name.startswith("_")],
                         ["Detect"])
        # The docstring names the engine module that must sit beside it.
        self.assertIn("`%s`" % deliverable.NATIVE, ast.get_docstring(self.tree))


if __name__ == "__main__":
    unittest.main()
