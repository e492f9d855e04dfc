"""A deliverable's archive for its board, unpacked as on the board.

out/dist/<module>-<version>-<system slug>-aarch64.tar.gz holds one folder of
the same name with exactly the library (byte for byte the one listed in
out/aarch64/SHA256SUMS as <key>/<module>.so), its stub, the library's
checksum and the board text. Run on the AArch64 interpreter: a library built for that interpreter's
version is imported from the archive beside the AArch64 demo engine by the
board text's own check, and detects; one built for another version warns
and refuses to run.

DETECT_VERSION is the project version; DETECT_DIST_DIR, DETECT_CMAKE and
DETECT_INSTALL_TREE (the cross build's tree) default to the places under
out/; the AArch64 demo engine is the one built for the deliverable
(build/tables.py names where).
"""

import hashlib
import os
import shlex
import shutil
import sys
import tarfile
import tempfile
import unittest

from support import deliverable, expect, package, process, version_load
from support.deliverable import tables

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
sys.path.insert(0, EXAMPLES)

import package_layout  # noqa: E402

MODULE = deliverable.MODULE
VERSION = os.environ.get("DETECT_VERSION")
OUT = os.path.join(ROOT, "out")
DIST_DIR = os.environ.get("DETECT_DIST_DIR", os.path.join(OUT, "dist"))
ENGINE_DIR = tables.engine_dir(deliverable.ROW, "aarch64")
CMAKE = os.environ.get("DETECT_CMAKE", "cmake")
INSTALL_TREE = os.environ.get("DETECT_INSTALL_TREE",
                              os.path.join(OUT, "cmake-aarch64"))
BUILT = os.path.dirname(deliverable.LIBRARY)

BASE = tables.archive_base(deliverable.ROW, VERSION)
LIBRARY = MODULE + ".so"
STUB = MODULE + ".pyi"
FILES = sorted([LIBRARY, STUB, "SHA256SUMS", "BOARD.txt"])


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def listed_checksums(path):
    """File name -> sha256 of a SHA256SUMS file."""
    sums = {}
    for line in read(path).decode().splitlines():
        digest, name = line.split("  ", 1)
        sums[name] = digest
    return sums


class Archive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not VERSION:
            raise AssertionError("DETECT_VERSION is not set")
        cls.tmp = tempfile.mkdtemp(prefix="detect-dist-")
        archive = os.path.join(DIST_DIR, BASE + ".tar.gz")
        with tarfile.open(archive) as tar:
            cls.members = dict((member.name, member) for member in tar.getmembers())
            for member in cls.members.values():
                if os.path.isabs(member.name) or ".." in member.name.split("/"):
                    raise AssertionError("%s leaves its folder: %s" % (archive, member.name))
            tar.extractall(cls.tmp)
        cls.unpacked = os.path.join(cls.tmp, BASE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def unpacked_file(self, name):
        return os.path.join(self.unpacked, name)

    def test_one_folder_of_the_four_files(self):
        self.assertEqual(sorted(self.members),
                         sorted([BASE] + [BASE + "/" + name for name in FILES]))
        self.assertTrue(self.members[BASE].isdir())
        for name in FILES:
            self.assertTrue(self.members[BASE + "/" + name].isfile(), name)

    def test_library_is_the_checksummed_one(self):
        digest = hashlib.sha256(read(self.unpacked_file(LIBRARY))).hexdigest()
        self.assertEqual(listed_checksums(tables.checksums())[tables.checksummed_name(deliverable.ROW)],
                         digest)
        # In the form `sha256sum -c SHA256SUMS` reads on the board.
        self.assertEqual(read(self.unpacked_file("SHA256SUMS")).decode(),
                         "%s  %s\n" % (digest, LIBRARY))

    def test_stub_is_the_built_one(self):
        self.assertEqual(read(self.unpacked_file(STUB)),
                         read(os.path.join(BUILT, STUB)))

    def test_version_stays_out_of_the_library(self):
        self.assertNotIn(VERSION.encode(), read(self.unpacked_file(LIBRARY)))

    def test_board_text(self):
        text = read(self.unpacked_file("BOARD.txt")).decode()
        row = deliverable.ROW
        for fact in ("%s %s" % (MODULE, VERSION), row.board, row.system,
                     "Python %s" % row.python, "python3", row.native + ".so",
                     "hotword/%s.so" % MODULE):
            self.assertIn(fact, text)

    def board_check(self):
        """The board text's check, as an argument list."""
        lines = [line.strip()[2:] for line in
                 read(self.unpacked_file("BOARD.txt")).decode().splitlines()
                 if line.strip().startswith("$ ")]
        self.assertEqual(len(lines), 1, lines)
        return shlex.split(lines[0])

    def test_on_this_interpreter(self):
        runtime = deliverable.version_string(sys.version_info[:2])
        root = tempfile.mkdtemp(prefix="detect-board-", dir=self.tmp)
        if runtime == expect.TARGET:
            self.check_as_on_the_board(root)
        else:
            package_dir = package.make_package(root, with_module=False)
            shutil.copyfile(self.unpacked_file(LIBRARY),
                            os.path.join(package_dir, LIBRARY))
            version_load.assert_refused(self, root, runtime)

    def check_as_on_the_board(self, root):
        package_dir = package_layout.lay_out(root, MODULE, self.unpacked_file(LIBRARY),
                                             ENGINE_DIR)
        shutil.copyfile(self.unpacked_file(STUB), os.path.join(package_dir, STUB))
        command = self.board_check()
        self.assertEqual(command[0], "python3")
        returncode, stdout, stderr = process.run(
            [sys.executable] + command[1:], process.child_environment([root]), 300)
        self.assertEqual((returncode, stdout, stderr),
                         (0, "<class '%s.Detect'>\n" % MODULE, ""))
        outcome = process.run_scenario(process.PRELUDE + '''
from hotword.{module} import Detect
detector = Detect({resource!r}, {model!r})
report(rate=detector.SampleRate(), hotwords=detector.NumHotwords())
'''.format(module=MODULE, resource=os.path.join(EXAMPLES, "demo.res"),
           model=os.path.join(EXAMPLES, "rising.model")), path_entries=[root])
        self.assertEqual(outcome, {"rate": 16000, "hotwords": 1})

    def test_install_component(self):
        prefix = tempfile.mkdtemp(prefix="detect-install-", dir=self.tmp)
        returncode, stdout, stderr = process.run(
            [CMAKE, "--install", INSTALL_TREE, "--component", deliverable.KEY, "--prefix", prefix],
            process.child_environment(), 300)
        self.assertEqual(returncode, 0, stdout + stderr)
        self.assertEqual(sorted(os.listdir(prefix)), sorted([LIBRARY, STUB]))
        for name in (LIBRARY, STUB):
            self.assertEqual(read(os.path.join(prefix, name)),
                             read(os.path.join(BUILT, name)), name)


if __name__ == "__main__":
    unittest.main()
