"""The deliverable under test, as the test registration describes it.

CTest passes every value through the environment, the row's key
(`DETECT_DELIVERABLE`, "pellory-py3.11") among them.  When a suite is run
by hand without it, the values default to those of the row of
build/deliverables.txt that `DETECT_MODULE` names (a key, or a module for
the running interpreter's row of it; default the first row), built on the
host.
"""

import os
import sys

_TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_ROOT = os.path.dirname(_TESTS_DIR)
sys.path.insert(0, os.path.join(_ROOT, "build"))

import tables  # noqa: E402

DELIVERABLES = tables.deliverables()
ROW = tables.deliverable_for(
    os.environ.get("DETECT_DELIVERABLE")
    or os.environ.get("DETECT_MODULE", next(iter(DELIVERABLES))))
KEY = ROW.key
MODULE = ROW.module

NATIVE = os.environ.get("DETECT_NATIVE", ROW.native)
PROFILE = os.environ.get("DETECT_PROFILE", ROW.profile)
FASTCALL = PROFILE == "fastcall"
LIBRARY = os.environ.get("DETECT_LIBRARY", tables.library(ROW))
PYTHON_VERSION = tuple(
    int(part) for part in
    os.environ.get("DETECT_PYTHON_VERSION", ROW.python).split("."))
SOURCE_FILE = MODULE + ".py"
# The type stub that the build writes beside the library.
STUB = os.path.splitext(LIBRARY)[0] + ".pyi"

if PROFILE not in ("fastcall", "classic"):
    raise ValueError("DETECT_PROFILE must be fastcall or classic, not %r"
                     % PROFILE)


def version_string(version=PYTHON_VERSION):
    """(3, 11) -> "3.11", the form used as the key of `pythons()`."""
    return ".".join(str(part) for part in version)


def pythons():
    """Installed interpreters: version string ("3.12") -> interpreter path.

    Read from `DETECT_PYTHONS` ("3.11=/path/python;3.12=/path/python"); empty
    when the variable is not set, so cross-version tests skip.
    """
    found = {}
    for item in os.environ.get("DETECT_PYTHONS", "").split(";"):
        if item.strip():
            version, _, path = item.partition("=")
            found[version.strip()] = path.strip()
    return found
