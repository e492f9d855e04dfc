"""The Python-version check: the library loaded into other installed
interpreters, and into its own target, with RuntimeWarning as an error.

Functions are bound lazily in the other interpreters, so that the module's
own check runs before it needs any function that version lacks.
"""

import os
import shutil
import tempfile
import unittest

from support import deliverable, expect, package, process

IMPORT = '''
import os
import sys
import warnings

if {lazy}:
    sys.setdlopenflags(os.RTLD_LAZY)
warnings.simplefilter("error", {category})
try:
    import pkg.{module}
except BaseException as e:
    report(imported=False, **describe_exc(e))
else:
    report(imported=True)
'''


class TestVersionCheck(unittest.TestCase):
    def setUp(self):
        root = tempfile.mkdtemp(prefix="detect-versions-")
        self.addCleanup(shutil.rmtree, root, True)
        package.make_package(root)
        self.root = root

    def import_under(self, interpreter, lazy, category):
        code = process.PRELUDE + IMPORT.format(
            lazy=lazy, category=category, module=deliverable.MODULE)
        return process.run_scenario(code, path_entries=[self.root],
                                    interpreter=interpreter)

    def assert_no_module_entry(self, outcome):
        self.assertEqual([entry for entry in outcome["entries"]
                          if entry[0] == deliverable.SOURCE_FILE], [])

    def test_own_target_issues_no_warning(self):
        # Every warning is an error here, so the import succeeds only if
        # the module issues none at all.
        outcome = self.import_under(None, lazy=False, category="Warning")
        self.assertTrue(outcome["imported"], outcome)

    def test_other_versions(self):
        installed = deliverable.pythons()
        for version, (kind, text) in sorted(expect.CROSS_VERSION_LOADS.items()):
            with self.subTest(runtime=version):
                if version not in installed:
                    # Under CTest every interpreter of the machine is listed:
                    # one missing there is a fault of the setup, not a skip.
                    if os.environ.get("DETECT_PYTHONS"):
                        self.fail("Python %s is missing from DETECT_PYTHONS" % version)
                    self.skipTest("Python %s is not installed" % version)
                outcome = self.import_under(installed[version], lazy=True,
                                            category="RuntimeWarning")
                self.assertFalse(outcome["imported"], outcome)
                if kind == "warning":
                    self.assertEqual(outcome["type"], "RuntimeWarning")
                    self.assertEqual(outcome["message"], text)
                else:
                    self.assertEqual(outcome["type"], "ImportError")
                    self.assertIn(text, outcome["message"])
                self.assert_no_module_entry(outcome)


if __name__ == "__main__":
    unittest.main()
