"""The type stub checked by mypy's stubtest against the imported module.

Run under an interpreter of the deliverable's version that has Debian's
mypy (the system Python 3.11 for pellory): stubtest imports `pkg.<module>`
from a package that holds the library, its stub and the stand-in engine,
and compares what it finds there with the stub. The generated stub passes;
stubs with a fault that the module would show are reported.
"""

import os
import re
import shutil
import sys
import tempfile
import unittest

from support import deliverable, package, process

TARGET = "pkg." + deliverable.MODULE

# A change to the generated stub and the object stubtest must name for it.
FAULTS = (
    ("a renamed parameter",
     ("(self, sensitivity_str: Any)", "(self, sensitivity: Any)"), TARGET + ".Detect.SetSensitivity"),
    ("a parameter given a default",
     ("audio_gain: Any)", "audio_gain: Any = ...)"), TARGET + ".Detect.SetAudioGain"),
    ("a method the module lacks",
     ("    def Reset(self)", "    def Restart(self) -> Any: ...\n    def Reset(self)"),
     TARGET + ".Detect.Restart"),
    ("further positional arguments no longer gathered",
     ("(self, *args: Any)", "(self)"), TARGET + ".Detect.RunDetection"),
)


class Stubtest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if deliverable.version_string(sys.version_info[:2]) != deliverable.version_string():
            raise AssertionError("stubtest must run under Python %s, not %s"
                                 % (deliverable.version_string(), sys.version))
        with open(deliverable.STUB) as stub:
            cls.stub = stub.read()

    def run_stubtest(self, stub_text):
        root = tempfile.mkdtemp(prefix="detect-stubtest-")
        self.addCleanup(shutil.rmtree, root, True)
        package_dir = package.make_package(root)
        with open(os.path.join(package_dir, deliverable.MODULE + ".pyi"), "w") as stub:
            stub.write(stub_text)
        env = process.child_environment(
            [root], {"MYPYPATH": root,
                     "MYPY_CACHE_DIR": os.path.join(root, ".mypy_cache")})
        returncode, stdout, stderr = process.run(
            [sys.executable, "-m", "mypy.stubtest", TARGET], env, 300)
        return returncode, stdout + stderr

    def test_generated_stub_passes(self):
        returncode, output = self.run_stubtest(self.stub)
        self.assertEqual(returncode, 0, output)
        self.assertIn("Success: no issues found in 1 module", output)

    def test_faults_reported(self):
        for fault, (old, new), name in FAULTS:
            with self.subTest(fault=fault):
                self.assertEqual(self.stub.count(old), 1)
                returncode, output = self.run_stubtest(self.stub.replace(old, new))
                self.assertEqual(returncode, 1, output)
                self.assertEqual(re.findall(r"^error: (\S+)", output, re.M),
                                 [name], output)


if __name__ == "__main__":
    unittest.main()
