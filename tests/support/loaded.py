"""The module imported once into this process, beside a stand-in engine.

For suites about method behaviour: initialisation happens once per
process, so every test of a suite shares this one import.
"""

import atexit
import importlib
import shutil
import sys
import tempfile

from support import deliverable, package

PACKAGE = "pkg"


class Loaded(object):
    def __init__(self, module, engine, package_dir):
        self.module = module
        self.engine = engine
        self.Detect = module.Detect
        self.package_dir = package_dir


_loaded = []


def load():
    """Import `pkg.<MODULE>` from a temporary package (once per process)."""
    if not _loaded:
        root = tempfile.mkdtemp(prefix="detect-")
        atexit.register(shutil.rmtree, root, True)
        package_dir = package.make_package(root, name=PACKAGE)
        sys.path.insert(0, root)
        module = importlib.import_module(
            "%s.%s" % (PACKAGE, deliverable.MODULE))
        engine = importlib.import_module(
            "%s.%s" % (PACKAGE, deliverable.NATIVE))
        _loaded.append(Loaded(module, engine, package_dir))
    return _loaded[0]


def share_instance(cls):
    """Give test class `cls`, from its setUpClass, what its tests share: the
    module, the engine, `Detect` and one instance of it."""
    env = load()
    cls.module = env.module
    cls.engine = env.engine
    cls.Detect = env.Detect
    cls.d = env.Detect("res", "model")


class Deleted(object):
    """Marker for `replace_engine_function`: remove the name instead of
    rebinding it."""


def replace_engine_function(test, engine, name, value):
    """Bind `engine.<name>` to `value` (remove it for Deleted) until the end
    of `test`."""
    saved = getattr(engine, name)
    test.addCleanup(setattr, engine, name, saved)
    if value is Deleted:
        delattr(engine, name)
    else:
        setattr(engine, name, value)
