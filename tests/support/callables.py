"""The C-level callables of tests/fixtures/callables.c, built for the
interpreter under test.

CTest names the library in `DETECT_CALLABLES` (tests/fixtures/callables.cmake
builds it for every deliverable on the host and for the AArch64
interpreter's one on AArch64); a
suite run by hand on the host finds the host build's.  `module` is None
where none was built, so that the tests that need it skip.
"""

import importlib.machinery
import importlib.util
import os

from support import deliverable

NAME = "_detect_callables"

_HOST_BUILD = os.path.join(deliverable.tables.OUT, "host", "test-callables",
                           deliverable.KEY, NAME + ".so")
PATH = os.environ.get(
    "DETECT_CALLABLES", None if "DETECT_LIBRARY" in os.environ else _HOST_BUILD)


def _load(path):
    loader = importlib.machinery.ExtensionFileLoader(NAME, path)
    spec = importlib.util.spec_from_file_location(NAME, path, loader=loader)
    loaded = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(loaded)
    return loaded


module = _load(PATH) if PATH else None

SKIP_REASON = "no C-level callables built for this interpreter"
