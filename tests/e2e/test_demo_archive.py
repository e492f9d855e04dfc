"""The demo archive of one deliverable as a person unpacks it on a board,
beside the module archive: what it holds, the example run from it over its
sample, and, where the board's own interpreter runs here under qemu
(DETECT_BOARD_PYTHON), run-demo.sh printing the sample's detections.

The example run from the archive on this machine takes the host build's
library and engine of the deliverable, so that every archive's example,
sample, models and tables are tried, not only those of the boards whose
interpreter is at hand.
"""
import os
import shutil
import struct
import sys
import tarfile
import tempfile
import unittest

from test_e2e import CHUNK_SECONDS, ENGINE_DIR, deliverable
from test_example import parse_detections, run_command as run

import detect_wav  # noqa: E402  (test_e2e puts examples/ on the path)

ROW = deliverable.ROW
VERSION = detect_wav.project_version()
MODULE_ARCHIVE = deliverable.tables.archive(ROW, VERSION)
DEMO_ARCHIVE = deliverable.tables.archive(ROW, VERSION, "demo")
DEMO_FOLDER = deliverable.tables.archive_base(ROW, VERSION, "demo")
BOARD_PYTHON = os.environ.get("DETECT_BOARD_PYTHON", "")
EM_AARCH64 = 183


def is_aarch64_library(path):
    with open(path, "rb") as library:
        head = library.read(20)
    return head[:4] == b"\x7fELF" and head[4] == 2 and struct.unpack("<H", head[18:20])[0] == EM_AARCH64


class DemoArchiveTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.board = tempfile.mkdtemp(prefix="demo-board-")
        with tarfile.open(DEMO_ARCHIVE) as archive:
            cls.names = archive.getnames()
            archive.extractall(cls.board)
        shutil.copy(MODULE_ARCHIVE, cls.board)
        cls.demo = os.path.join(cls.board, DEMO_FOLDER)
        with open(os.path.join(cls.demo, "sample.expected")) as expected:
            cls.expected = parse_detections(expected.read())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.board)

    def path(self, *parts):
        return os.path.join(self.demo, *parts)

    def assert_sample_detections(self, code, out, err):
        self.assertEqual((code, err), (0, ""))
        found = parse_detections(out)
        self.assertEqual([h for h, _ in found], [h for h, _ in self.expected])
        self.assertEqual(len(found), 3)
        for (hotword, seconds), (_, want) in zip(found, self.expected):
            self.assertLessEqual(abs(seconds - want), CHUNK_SECONDS + 1e-9)

    def test_one_folder_with_the_engine_for_the_board(self):
        self.assertEqual(set(name.split("/")[0] for name in self.names), {DEMO_FOLDER})
        engine = self.path("engine")
        self.assertEqual(os.listdir(engine), [ROW.native + ".so"])
        self.assertTrue(is_aarch64_library(os.path.join(engine, ROW.native + ".so")))
        self.assertTrue(os.access(self.path("run-demo.sh"), os.X_OK))

    def test_the_example_in_it_runs_from_there(self):
        program = self.path("examples", "detect_wav.py")
        for options, lines in ((["--version"], [VERSION]),
                               (["--list"], ["hotword 1: rising (%s)" % self.path("examples", "rising.model"),
                                             "hotword 2: chirp (%s)" % self.path("examples", "chirp.model")])):
            with self.subTest(options=options):
                self.assertEqual(run([sys.executable, "-B", program] + options),
                                 (0, "".join(line + "\n" for line in lines), ""))
        self.assert_sample_detections(*run([
            sys.executable, "-B", program, "--deliverable", ROW.key, "--module-so", deliverable.LIBRARY,
            "--engine-dir", ENGINE_DIR, self.path("sample.wav")]))

    def test_run_demo_on_the_board(self):
        if not BOARD_PYTHON:
            self.skipTest("no AArch64 Python %s of %s to run under qemu" % (ROW.python, ROW.system))
        self.assert_sample_detections(*run([self.path("run-demo.sh"), BOARD_PYTHON]))

    def test_run_demo_without_the_module_archive(self):
        os.rename(os.path.join(self.board, os.path.basename(MODULE_ARCHIVE)), os.path.join(self.board, "elsewhere"))
        self.addCleanup(os.rename, os.path.join(self.board, "elsewhere"),
                        os.path.join(self.board, os.path.basename(MODULE_ARCHIVE)))
        code, out, err = run([self.path("run-demo.sh"), sys.executable])
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("run-demo.sh: ") and "put the module archive beside this folder" in err, err)


if __name__ == "__main__":
    unittest.main()
