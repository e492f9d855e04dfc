"""The library imported into an interpreter as a user's program would: with
the interpreter's default loading flags, and either its default warning
filters or RuntimeWarning made an error.
"""

from support import deliverable, expect, process

_IMPORT = '''
import gc
import sys
import warnings


def module_entries():
    return sorted(name for name in sys.modules
                  if name.split(".")[-1] == {module!r})


attempts = []
with warnings.catch_warnings(record=True) as caught:
    if {warnings_as_errors}:
        warnings.simplefilter("error", RuntimeWarning)
    for attempt in range({attempts}):
        try:
            import pkg.{module}
        except BaseException as e:
            attempts.append(dict(imported=False, **describe_exc(e)))
        else:
            attempts.append(dict(imported=True))
# The attribute rows of the method objects' type, once made ready; no type
# of the interpreter has one of that name.
type_made = any(type(o).__name__ == "getset_descriptor" and o.__name__ == "func_globals"
                for o in gc.get_objects())
report(attempts=attempts, modules=module_entries(), type_made=type_made,
       warnings=[[w.category.__name__, str(w.message), w.filename]
                 for w in caught])
'''


def import_package(root, interpreter=None, warnings_as_errors=False,
                   attempts=1):
    """Import `pkg.<module>` from `root` `attempts` times in one fresh
    `interpreter` (default the running one); return the scenario's report:
    `attempts`, one dict each (`imported`, and on failure the exception's
    `type`, `message` and traceback `entries`), the `modules` entries of
    sys.modules named after the module, whether the module made its method
    objects' type ready (`type_made`), and the `warnings` caught, as
    [category name, text, file name]."""
    code = process.PRELUDE + _IMPORT.format(
        warnings_as_errors=warnings_as_errors, attempts=attempts,
        module=deliverable.MODULE)
    return process.run_scenario(code, path_entries=[root],
                                interpreter=interpreter)


def assert_left_nothing(test, outcome):
    """No failed attempt carries a traceback entry of the module, the
    module left no sys.modules entry, and it made no type of its own: a
    type laid out for another Python must not meet this one."""
    for attempt in outcome["attempts"]:
        test.assertEqual([entry for entry in attempt.get("entries", [])
                          if entry[0] == deliverable.SOURCE_FILE], [], attempt)
    test.assertEqual(outcome["modules"], [])
    test.assertFalse(outcome["type_made"])


def assert_refused(test, root, runtime, interpreter=None):
    """Under Python `runtime` (X.Y, not the target), run by `interpreter`:
    with the default warning filters every import warns with the version
    warning at stack level 1 (the import machinery's frame) and fails with
    the ImportError that says what to take instead; with RuntimeWarning
    made an error, the warning itself is the import's failure."""
    warning, message = expect.refusal(runtime)
    outcome = import_package(root, interpreter, attempts=2)
    for attempt in outcome["attempts"]:
        test.assertEqual((attempt["imported"], attempt.get("type"), attempt.get("message")),
                         (False, "ImportError", message), attempt)
    # The default filters show a warning once per place, and both
    # imports warn from the same place.
    test.assertEqual([w[:2] for w in outcome["warnings"]], [["RuntimeWarning", warning]])
    test.assertIn("importlib", outcome["warnings"][0][2])
    assert_left_nothing(test, outcome)

    outcome = import_package(root, interpreter, warnings_as_errors=True)
    attempt = outcome["attempts"][0]
    test.assertEqual((attempt["imported"], attempt.get("type"), attempt.get("message")),
                     (False, "RuntimeWarning", warning), attempt)
    assert_left_nothing(test, outcome)
