"""The Python-version check: the library in a package beside the stand-in
engine, imported by every interpreter that `DETECT_PYTHONS` lists, with the
interpreters' default loading flags.

Under its own target Python the import succeeds and warns of nothing.
Under every other one it loads, warns, and refuses to run, naming the
module's build for that Python: never the loader's "undefined symbol", a
crash or a module that goes on. On the host the interpreters are those of
build/interpreters.txt; for the AArch64 libraries they are the boards' own
interpreters under qemu (build/aarch64-interpreters.txt).
"""

import os
import shutil
import tempfile
import unittest

from support import deliverable, expect, package, version_load


def interpreters():
    """Version ("3.12") -> interpreter, of the listed ones. Under CTest
    every interpreter of the machine is listed: none is a fault of the
    setup, not a reason to skip."""
    found = deliverable.pythons()
    if not found and not os.environ.get("DETECT_PYTHONS"):
        raise unittest.SkipTest("DETECT_PYTHONS lists no interpreter")
    return found


class PackageFixture(unittest.TestCase):
    def setUp(self):
        root = tempfile.mkdtemp(prefix="detect-versions-")
        self.addCleanup(shutil.rmtree, root, True)
        package.make_package(root)
        self.root = root


class OwnPython(PackageFixture):
    def test_imports_without_a_warning(self):
        found = interpreters()
        self.assertIn(expect.TARGET, found, "the target's interpreter is not listed")
        outcome = version_load.import_package(self.root, found[expect.TARGET],
                                              warnings_as_errors=True)
        self.assertEqual(outcome["attempts"], [{"imported": True}])
        self.assertEqual(outcome["warnings"], [])
        # What the refusals are checked for: here the type is made.
        self.assertTrue(outcome["type_made"])


class OtherPythons(PackageFixture):
    def test_each_refuses_by_name(self):
        others = sorted((version, path) for version, path in interpreters().items()
                        if version != expect.TARGET)
        self.assertTrue(others, "no interpreter of another version is listed")
        for version, path in others:
            with self.subTest(runtime=version):
                version_load.assert_refused(self, self.root, version, path)


if __name__ == "__main__":
    unittest.main()
