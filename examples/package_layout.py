"""Lays out the package that a deliverable is imported from: our module's
shared library beside the native engine it forwards to.

    <dest>/<package>/__init__.py
    <dest>/<package>/<deliverable>.so     our module
    <dest>/<package>/_<native>.so         the engine, from the deliverable's engine folder
"""
import glob
import importlib
import os
import shutil
import sys

PACKAGE = "hotword"


def engine_library(engine_dir):
    """The one native engine in a deliverable's engine folder."""
    found = glob.glob(os.path.join(engine_dir, "_*.so"))
    if len(found) != 1:
        raise RuntimeError("expected exactly one _<name>.so in %s, found %d" % (engine_dir, len(found)))
    return found[0]


def native_name(engine_dir):
    """The engine's module name, e.g. "_pellory"."""
    return os.path.basename(engine_library(engine_dir))[:-len(".so")]


def lay_out(dest, deliverable, module_so, engine_dir, package=PACKAGE):
    """Fills <dest>/<package> afresh and returns its path."""
    package_dir = os.path.join(dest, package)
    if os.path.isdir(package_dir):
        shutil.rmtree(package_dir)
    os.makedirs(package_dir)
    open(os.path.join(package_dir, "__init__.py"), "w").close()
    shutil.copy(module_so, os.path.join(package_dir, deliverable + ".so"))
    shutil.copy(engine_library(engine_dir), package_dir)
    return package_dir


def import_deliverable(dest, deliverable, package=PACKAGE):
    """Imports <package>.<deliverable> and its engine from a laid-out <dest>."""
    if dest not in sys.path:
        sys.path.insert(0, dest)
    return importlib.import_module(package + "." + deliverable)
