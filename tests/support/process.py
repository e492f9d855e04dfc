"""Import scenarios in fresh interpreter processes.

The module initialises once per process, so every scenario that imports
it gets an interpreter of its own.
"""

import json
import os
import subprocess
import sys

# Scenario code starts with this: `report(**fields)` prints the result as
# the last line of stdout, `describe_exc(e)` turns an exception into plain
# data with its traceback entries as [filename, lineno, funcname].
PRELUDE = '''\
import json as _json
import sys as _sys
import traceback as _traceback


def report(**fields):
    _sys.stdout.write("\\n" + _json.dumps(fields) + "\\n")
    _sys.stdout.flush()


def describe_exc(e):
    return {
        "type": type(e).__name__,
        "message": str(e),
        "entries": [[frame.filename, frame.lineno, frame.name]
                    for frame in _traceback.extract_tb(e.__traceback__)],
    }

'''

# Scenario code (after PRELUDE) that defines
# `import_in_subinterpreter(name)`: imports module `name` in a new
# subinterpreter, which reports through a file beside the top package's
# __init__.py.  Returns (status of run_in_subinterp, outcome): outcome None
# when the import gave a module whose Detect is a class, else repr(Detect)
# or [exception type name, message].
SUBINTERPRETER_IMPORT = '''
import importlib as _importlib
import os as _os

import _testcapi


def import_in_subinterpreter(name):
    top = _importlib.import_module(name.split(".")[0])
    result_file = _os.path.join(_os.path.dirname(top.__file__), "subinterpreter.json")
    status = _testcapi.run_in_subinterp(
        "import importlib, json\\n"
        "try:\\n"
        "    m = importlib.import_module(%r)\\n"
        "    result = None if isinstance(m.Detect, type) else repr(m.Detect)\\n"
        "except BaseException as e:\\n"
        "    result = [type(e).__name__, str(e)]\\n"
        "with open(%r, 'w') as f:\\n"
        "    json.dump(result, f)\\n" % (name, result_file))
    with open(result_file) as f:
        return status, _json.load(f)

'''

# Variables of the parent that would change what the child imports.
_UNSET = ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "PYTHONWARNINGS")


def child_environment(path_entries=(), env=None):
    """The parent's environment without what would change the child's
    imports, with `path_entries` as PYTHONPATH and `env` added."""
    child_env = dict((key, value) for key, value in os.environ.items()
                     if key not in _UNSET)
    child_env["PYTHONDONTWRITEBYTECODE"] = "1"
    if path_entries:
        child_env["PYTHONPATH"] = os.pathsep.join(path_entries)
    child_env.update(env or {})
    return child_env


def run(command, env, timeout):
    """Run `command` with environment `env`; return (returncode, stdout,
    stderr), returncode None when the child was killed after `timeout`
    seconds."""
    child = subprocess.Popen(
        command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, env=env, universal_newlines=True)
    try:
        stdout, stderr = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        stdout, stderr = child.communicate()
        return None, stdout, stderr
    return child.returncode, stdout, stderr


def run_python(code, path_entries=(), interpreter=None, env=None,
               timeout=120):
    """Run `code` with `path_entries` on `sys.path`; return
    (returncode, stdout, stderr)."""
    returncode, stdout, stderr = run(
        [interpreter or sys.executable, "-c", code],
        child_environment(path_entries, env), timeout)
    if returncode is None:
        raise AssertionError("scenario timed out after %ss\nstdout:\n%s\n"
                             "stderr:\n%s" % (timeout, stdout, stderr))
    return returncode, stdout, stderr


def run_scenario(code, path_entries=(), interpreter=None, env=None,
                 timeout=120):
    """Run scenario code that ends by printing one JSON object; return it."""
    returncode, stdout, stderr = run_python(code, path_entries, interpreter,
                                            env, timeout)
    lines = [line for line in stdout.splitlines() if line.strip()]
    if returncode != 0 or not lines:
        raise AssertionError(
            "scenario exited with %s\nstdout:\n%s\nstderr:\n%s"
            % (returncode, stdout, stderr))
    try:
        return json.loads(lines[-1])
    except ValueError:
        raise AssertionError("scenario printed no result\nstdout:\n%s\n"
                             "stderr:\n%s" % (stdout, stderr))
