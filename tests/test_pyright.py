"""The type stub as an editor reads it: pyright over a small user program.

The program imports the module from a package laid out as on a board (the
library with its stub beside it); pyright never imports it, so everything
it knows of Detect comes from the stub. Correct calls pass without a
diagnostic; each wrong call is reported on its own line with the message
its `# expect:` comment gives (several are separated by " ; ").

DETECT_PYRIGHT names the pyright of build/setup.sh (out/pyright).
"""

import json
import os
import re
import shutil
import tempfile
import unittest

from support import deliverable, process

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYRIGHT = os.environ.get(
    "DETECT_PYRIGHT",
    os.path.join(ROOT, "out", "pyright", "node_modules", ".bin", "pyright"))

CORRECT = '''\
from hotword.{module} import Detect

detector = Detect("common.res", "hotword.model")
Detect(resource_filename="common.res", model_str="hotword.model")
detector.Reset()
detector.RunDetection()
detector.RunDetection(b"\\0\\0" * 160)
detector.RunDetection(b"", 2, None)
detector.SetSensitivity("0.5")
detector.SetHighSensitivity(high_sensitivity_str="0.5,0.6")
detector.GetSensitivity()
detector.SetAudioGain(1.5)
detector.UpdateModel()
detector.NumHotwords()
detector.ApplyFrontend(apply_frontend=True)
seconds = len(b"") / detector.SampleRate()
detector.NumChannels()
detector.BitsPerSample()
Detect.Reset(detector)
Detect.SetSensitivity(detector, sensitivity_str="0.5")
'''

WRONG = '''\
from hotword.{module} import Detect

detector = Detect("common.res", "hotword.model")
Detect("common.res")  # expect: Argument missing for parameter "model_str"
detector.SetSensitivity()  # expect: Argument missing for parameter "sensitivity_str"
detector.SetAudioGain(gain=1.5)  # expect: No parameter named "gain" ; Argument missing for parameter "audio_gain"
detector.RunDetection(data=b"")  # expect: No parameter named "data"
detector.ApplyFrontend(True, False)  # expect: Expected 1 positional argument
detector.Reset(True)  # expect: Expected 0 positional arguments
detector.Rest()  # expect: Cannot access attribute "Rest" for class "Detect"
'''

EXPECT = re.compile(r"#\s*expect:\s*(.*)$")


def expected_diagnostics(program):
    """{0-based line: [message, ...]} from the program's expect comments."""
    expected = {}
    for line, text in enumerate(program.splitlines()):
        match = EXPECT.search(text)
        if match:
            expected[line] = [part.strip() for part in match.group(1).split(" ; ")]
    return expected


class UserProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(PYRIGHT):
            if "DETECT_PYRIGHT" in os.environ:
                raise AssertionError("no pyright at %s: run build/setup.sh" % PYRIGHT)
            raise unittest.SkipTest("pyright is not installed (build/setup.sh)")
        cls.root = tempfile.mkdtemp(prefix="detect-pyright-")
        package = os.path.join(cls.root, "hotword")
        os.makedirs(package)
        open(os.path.join(package, "__init__.py"), "w").close()
        shutil.copyfile(deliverable.LIBRARY,
                        os.path.join(package, deliverable.MODULE + ".so"))
        shutil.copyfile(deliverable.STUB, os.path.join(package, deliverable.MODULE + ".pyi"))
        cls.programs = {}
        for name, template in (("correct.py", CORRECT), ("wrong.py", WRONG)):
            cls.programs[name] = template.format(module=deliverable.MODULE)
            with open(os.path.join(cls.root, name), "w") as program:
                program.write(cls.programs[name])
        cls.report = cls.run_pyright(sorted(cls.programs))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, True)

    @classmethod
    def run_pyright(cls, files):
        # The project folder is the root of the imports and says which
        # Python the program is for.
        with open(os.path.join(cls.root, "pyrightconfig.json"), "w") as config:
            json.dump({"include": files,
                       "pythonVersion": deliverable.version_string()}, config)
        returncode, stdout, stderr = process.run(
            [PYRIGHT, "--outputjson", "--project", cls.root],
            dict(os.environ), 300)
        try:
            return json.loads(stdout)
        except ValueError:
            raise AssertionError("pyright exited with %s\nstdout:\n%s\nstderr:\n%s"
                                 % (returncode, stdout, stderr))

    def diagnostics(self, name):
        """{0-based line: [message, ...]} that pyright reported for a file."""
        found = {}
        path = os.path.join(os.path.realpath(self.root), name)
        for item in self.report["generalDiagnostics"]:
            if os.path.realpath(item["file"]) == path:
                line = item["range"]["start"]["line"]
                found.setdefault(line, []).append(
                    "%s: %s" % (item["severity"], item["message"]))
        return found

    def test_files_checked(self):
        self.assertEqual(self.report["summary"]["filesAnalyzed"], 2)

    def test_correct_calls_pass(self):
        self.assertEqual(self.diagnostics("correct.py"), {})

    def test_wrong_calls_reported(self):
        expected = expected_diagnostics(self.programs["wrong.py"])
        found = self.diagnostics("wrong.py")
        self.assertEqual(sorted(found), sorted(expected), found)
        for line, messages in sorted(expected.items()):
            with self.subTest(line=self.programs["wrong.py"].splitlines()[line]):
                self.assertEqual(len(found[line]), len(messages), found[line])
                for message in messages:
                    self.assertTrue(
                        any(text.startswith("error: " + message)
                            for text in found[line]),
                        "%r not among %r" % (message, found[line]))


if __name__ == "__main__":
    unittest.main()
