"""Traceback entries of an exception, as (filename, lineno, funcname).

unittest's assertRaises keeps the exception without its traceback, so
tests whose subject is a traceback entry catch it with `raised()`.
"""

import traceback

from support import deliverable


def method_function(method):
    """The function name of the entries the module adds for the method named
    `method`: "<module>.Detect.<method>"."""
    return "%s.Detect.%s" % (deliverable.MODULE, method)


def method_entry(method, line):
    """The entry the module adds for the method named `method` at `line`."""
    return (deliverable.SOURCE_FILE, line, method_function(method))


def entries(exc):
    """All entries of `exc`'s traceback, innermost last."""
    return [(frame.filename, frame.lineno, frame.name)
            for frame in traceback.extract_tb(exc.__traceback__)]


def innermost(exc):
    """The innermost entry, or None for an exception without traceback."""
    found = entries(exc)
    return found[-1] if found else None


def module_entries(exc):
    """Only the entries that the module under test added."""
    return [entry for entry in entries(exc)
            if entry[0] == deliverable.SOURCE_FILE]


def raised(exc_type, call, *args, **kwargs):
    """Call `call`, which must raise `exc_type`; return the exception with
    its traceback."""
    try:
        call(*args, **kwargs)
    except exc_type as exc:
        return exc
    raise AssertionError("%s not raised by %r" % (exc_type.__name__, call))
