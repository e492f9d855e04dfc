"""Python functions in front of the methods of `Detect`, for the tools that
only understand Python functions: profilers, tracers and debuggers (a frame
per call), unittest.mock's autospec, inspect.isfunction, Sphinx's autodoc and
functools.partialmethod read through a class.

    from python_methods import as_function, with_python_methods
    Detect = with_python_methods(Detect)
    mock.patch.object(Detect, "Reset", autospec=as_function(Detect.Reset))

A call through them costs a Python frame, as a call through a pure-Python
proxy does: use them where such a tool needs them, not on the detection path.
Standard library only; runs on Python 3.6 and later.
"""
import inspect

_CALL = "def {name}(*args, **kwargs):\n    return method(*args, **kwargs)\n"


def as_function(method):
    """A Python function that calls `method`, with its name, qualified name,
    docstring and signature. Each gets a code object named after the method,
    so that profiles keep the methods apart."""
    namespace = {"method": method}
    exec(compile(_CALL.format(name=method.__name__), "<%s>" % method.__qualname__, "exec"), namespace)
    function = namespace[method.__name__]
    function.__qualname__ = method.__qualname__
    function.__doc__ = method.__doc__
    function.__signature__ = inspect.signature(method)
    return function


def python_methods(cls):
    """{name: as_function(method)} for every method of `cls` that is of the
    extension module's own method type (that of `__init__`)."""
    method_type = type(vars(cls)["__init__"])
    return dict((name, as_function(value)) for name, value in vars(cls).items()
                if type(value) is method_type)


def with_python_methods(cls):
    """A subclass of `cls`, of the same name and module, whose methods are
    Python functions calling those of `cls`."""
    namespace = python_methods(cls)
    namespace.update(__module__=cls.__module__, __qualname__=cls.__qualname__, __doc__=cls.__doc__)
    return type(cls.__name__, (cls,), namespace)
