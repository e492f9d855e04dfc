"""The deliverable under test, as the test registration describes it.

CTest passes every value through the environment.  When a suite is run by
hand without it, the values default to those of the named deliverable
(`DETECT_MODULE`, default pellory) built on the host.
"""

import os

_TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_ROOT = os.path.dirname(_TESTS_DIR)

# native module name, profile, target Python of each deliverable
_DEFAULTS = {
    "pellory": ("_pellory", "fastcall", "3.11"),
    "corvane": ("_pellory", "classic", "3.8"),
    "tamsel": ("_tamsel", "fastcall", "3.10"),
    "brindel": ("_brindel", "classic", "3.6"),
}

MODULE = os.environ.get("DETECT_MODULE", "pellory")
_native, _profile, _version = _DEFAULTS[MODULE]

NATIVE = os.environ.get("DETECT_NATIVE", _native)
PROFILE = os.environ.get("DETECT_PROFILE", _profile)
FASTCALL = PROFILE == "fastcall"
LIBRARY = os.environ.get(
    "DETECT_LIBRARY", os.path.join(_ROOT, "out", "host", MODULE + ".so"))
PYTHON_VERSION = tuple(
    int(part) for part in
    os.environ.get("DETECT_PYTHON_VERSION", _version).split("."))
SOURCE_FILE = MODULE + ".py"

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
