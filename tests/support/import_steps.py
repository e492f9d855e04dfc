"""The create and exec steps of the module's import, run one at a time.

For child programs that import `pkg.<module>` from a package laid out by
`support.package` on sys.path: the engine is imported first (loading it is
the interpreter's work), then each step is called as the import system
calls it, so that a fault or a count can be put around that step alone.
"""

import _imp
import importlib
import importlib.util
import sys
from importlib import _bootstrap

from support import deliverable

PACKAGE = "pkg"
MODULE_NAME = "%s.%s" % (PACKAGE, deliverable.MODULE)
ENGINE_NAME = "%s.%s" % (PACKAGE, deliverable.NATIVE)


class Steps(object):
    def __init__(self):
        self.spec = importlib.util.find_spec(MODULE_NAME)
        self.engine = importlib.import_module(ENGINE_NAME)
        self.package = sys.modules[PACKAGE]

    def create(self, spec=None):
        return _imp.create_dynamic(self.spec if spec is None else spec)

    def prepared_module(self):
        """A module from the create step, with the attributes and the
        sys.modules entry that the import system gives it before the exec
        step."""
        module = self.create()
        _bootstrap._init_module_attrs(self.spec, module)
        sys.modules[MODULE_NAME] = module
        return module
