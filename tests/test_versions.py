"""The Python-version check: the library loaded into the interpreter running
the suite and into the other installed interpreters, with warnings as
errors.

Functions are bound lazily in interpreters of another version, so that the
module's own check runs before it needs any function that version lacks.
The interpreter running the suite is the target's own on the host; on a
board's interpreter (Debian 12's AArch64 Python under qemu) it may be
another version, which then loads the library and must refuse it.
"""

import os
import shutil
import sys
import tempfile
import unittest

from support import deliverable, expect, package, version_load


class PackageFixture(unittest.TestCase):
    def setUp(self):
        root = tempfile.mkdtemp(prefix="detect-versions-")
        self.addCleanup(shutil.rmtree, root, True)
        package.make_package(root)
        self.root = root


class TestRunningInterpreter(PackageFixture):
    def test_running_interpreter(self):
        runtime = deliverable.version_string(sys.version_info[:2])
        expected = expect.load_under(runtime)
        if expected is None:
            # Every warning is an error here, so the import succeeds only
            # if the module issues none at all.
            outcome = version_load.import_package(self.root)
            self.assertTrue(outcome["imported"], outcome)
        else:
            outcome = version_load.import_package(
                self.root, lazy=True, category="RuntimeWarning")
            version_load.assert_refused(self, outcome, expected)


class TestOtherVersions(PackageFixture):
    def test_other_versions(self):
        installed = deliverable.pythons()
        for version, expected in sorted(expect.CROSS_VERSION_LOADS.items()):
            with self.subTest(runtime=version):
                if version not in installed:
                    # Under CTest every interpreter of the machine is listed:
                    # one missing there is a fault of the setup, not a skip.
                    if os.environ.get("DETECT_PYTHONS"):
                        self.fail("Python %s is missing from DETECT_PYTHONS" % version)
                    self.skipTest("Python %s is not installed" % version)
                outcome = version_load.import_package(
                    self.root, installed[version], lazy=True,
                    category="RuntimeWarning")
                version_load.assert_refused(self, outcome, expected)


if __name__ == "__main__":
    unittest.main()
