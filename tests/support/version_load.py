"""The library imported into an interpreter with warnings made errors.

An interpreter of another version than the library's target loads it with
RTLD_LAZY, so that the module's own version check runs before it needs any
function that version lacks; RuntimeWarning made an error turns the
module's version warning into the import's failure.
"""

from support import deliverable, process

_IMPORT = '''
import os
import sys
import warnings


def module_entries():
    return sorted(name for name in sys.modules
                  if name.split(".")[-1] == {module!r})


if {lazy}:
    sys.setdlopenflags(os.RTLD_LAZY)
warnings.simplefilter("error", {category})
try:
    import pkg.{module}
except BaseException as e:
    report(imported=False, modules=module_entries(), **describe_exc(e))
else:
    report(imported=True, modules=module_entries())
'''


def import_package(root, interpreter=None, lazy=False, category="Warning"):
    """Import `pkg.<module>` from `root` in a fresh `interpreter` (default
    the running one); return the scenario's report: `imported`, the
    `modules` entries of sys.modules named after the module and, on
    failure, the exception's `type`, `message` and traceback `entries`."""
    code = process.PRELUDE + _IMPORT.format(
        lazy=lazy, category=category, module=deliverable.MODULE)
    return process.run_scenario(code, path_entries=[root],
                                interpreter=interpreter)


def assert_refused(test, outcome, expected):
    """The import failed as `expected`, ("warning", exact RuntimeWarning
    text) or ("loader", a name the loader's ImportError holds), before the
    module left a traceback entry or a sys.modules entry."""
    kind, text = expected
    test.assertFalse(outcome["imported"], outcome)
    if kind == "warning":
        test.assertEqual(outcome["type"], "RuntimeWarning")
        test.assertEqual(outcome["message"], text)
    else:
        test.assertEqual(outcome["type"], "ImportError")
        test.assertIn(text, outcome["message"])
    test.assertEqual([entry for entry in outcome["entries"]
                      if entry[0] == deliverable.SOURCE_FILE], [])
    test.assertEqual(outcome["modules"], [])
