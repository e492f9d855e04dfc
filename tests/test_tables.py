"""The tables of build/ as their two readers see them: build/tables.py (the
tests, the benchmark, the examples) and build/tables.cmake (the build),
which must agree on every row, key and output path; the lookups by module
and Python; and the README's statements that are read off the tables.

DETECT_CMAKE names cmake (default: the one on PATH).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
sys.path.insert(0, BUILD)

import tables  # noqa: E402

CMAKE = os.environ.get("DETECT_CMAKE", "cmake")
DUMP = os.path.join(ROOT, "tests", "fixtures", "dump_tables.cmake")
TABLE_FILES = ("deliverables.txt", "interpreters.txt", "aarch64-interpreters.txt")


def run_cmake_dump(directory=None):
    """(status, output) of the CMake reader over the tables in `directory`
    (default build/)."""
    command = [CMAKE]
    if directory:
        command.append("-DDETECT_TABLES_DIR=" + directory)
    child = subprocess.Popen(command + ["-P", DUMP], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, universal_newlines=True)
    output = child.communicate()[0]
    return child.returncode, output


def cmake_facts():
    status, output = run_cmake_dump()
    if status != 0:
        raise AssertionError(output)
    facts = {}
    for line in output.splitlines():
        key, what, value = line.split("|", 2)
        facts.setdefault(key, {})[what] = value
    return facts


def python_facts(row):
    facts = {
        "MODULE": row.module, "NATIVE": row.native, "PYTHON_VERSION": row.python,
        "PROFILE": row.profile, "TARGET_GLIBC": row.glibc, "BOARD": row.board,
        "SYSTEM": row.system, "SYSTEM_SLUG": row.system_slug,
        "SWITCHES": " ".join(row.switches),
        "archive": tables.archive_base(row, "1.0.0"),
    }
    for variant in ("host", "aarch64", "asan"):
        facts["output " + variant] = tables.output_dir(row, variant)
    for variant in ("host", "aarch64"):
        facts["engine " + variant] = tables.engine_dir(row, variant)
    return facts


class TwoReaders(unittest.TestCase):
    def test_same_rows_keys_and_outputs(self):
        rows = tables.deliverables()
        cmake = cmake_facts()
        self.assertEqual(list(cmake), list(rows))
        for key, row in rows.items():
            with self.subTest(key):
                self.assertEqual(key, "%s-py%s" % (row.module, row.python))
                self.assertEqual(cmake[key], python_facts(row))

    def test_outputs_named_by_key(self):
        row = tables.deliverables()["pellory-py3.11"]
        out = os.path.join(ROOT, "out")
        self.assertEqual(tables.library(row), os.path.join(out, "host", "pellory-py3.11", "pellory.so"))
        self.assertEqual(tables.stub(row, "aarch64"),
                         os.path.join(out, "aarch64", "pellory-py3.11", "pellory.pyi"))
        self.assertEqual(tables.checksummed_name(row), "pellory-py3.11/pellory.so")
        self.assertEqual(tables.archive(row, "1.0.0"),
                         os.path.join(out, "dist", "pellory-1.0.0-debian12-aarch64.tar.gz"))
        self.assertEqual(tables.archive(row, "1.0.0", "demo"),
                         os.path.join(out, "dist", "pellory-1.0.0-debian12-aarch64-demo.tar.gz"))
        self.assertEqual(tables.demo_dir(row), os.path.join(out, "demo", "pellory-py3.11"))


class EditedTables(unittest.TestCase):
    """Copies of the tables with a row added."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="detect-tables-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        for name in TABLE_FILES:
            shutil.copy(os.path.join(BUILD, name), self.dir)

    def add_row(self, row):
        with open(os.path.join(self.dir, "deliverables.txt"), "a") as table:
            table.write(row + "\n")

    def first_row_line(self):
        with open(os.path.join(self.dir, "deliverables.txt")) as table:
            return next(line.rstrip("\n") for line in table
                        if line.strip() and not line.startswith("#"))

    def test_a_second_row_of_the_same_module_and_python_is_refused(self):
        self.add_row(self.first_row_line().replace("Raspberry Pi 5", "Another board"))
        first = tables.deliverables()["pellory-py3.11"]
        with self.assertRaises(ValueError) as raised:
            tables.deliverables(self.dir)
        self.assertIn("two rows of %s for Python %s" % (first.module, first.python),
                      str(raised.exception))
        status, output = run_cmake_dump(self.dir)
        self.assertNotEqual(status, 0, output)
        self.assertIn("two rows of %s for Python %s" % (first.module, first.python), output)

    def test_a_row_of_the_same_module_for_another_python_is_its_own(self):
        line = self.first_row_line()
        cells = line.split("|")
        cells[2] = " 3.99 "
        self.add_row("|".join(cells))
        rows = tables.deliverables(self.dir)
        self.assertEqual(rows["pellory-py3.11"], tables.deliverables()["pellory-py3.11"])
        self.assertEqual(rows["pellory-py3.99"].python, "3.99")
        self.assertEqual(list(rows)[-1], "pellory-py3.99")


class DeliverableFor(unittest.TestCase):
    def test_module_and_python_pick_the_row(self):
        for key, row in tables.deliverables().items():
            with self.subTest(key):
                self.assertEqual(tables.deliverable_for(row.module, row.python), row)
                self.assertEqual(tables.deliverable_for(key), row)
                # A key names its row whatever Python asks.
                self.assertEqual(tables.deliverable_for(key, "2.7"), row)

    def test_the_running_python_by_default(self):
        rows = [row for row in tables.deliverables().values()
                if row.python == tables.running_python()]
        for row in rows:
            self.assertEqual(tables.deliverable_for(row.module), row)
        self.assertEqual(tables.running_python(), "%d.%d" % sys.version_info[:2])

    def test_a_module_without_a_row_for_that_python(self):
        with self.assertRaises(tables.NoRow) as raised:
            tables.deliverable_for("pellory", "3.9")
        error = raised.exception
        keys = [row.key for row in tables.deliverables().values() if row.module == "pellory"]
        self.assertEqual([row.key for row in error.rows], keys)
        self.assertEqual(str(error), "pellory has no row for Python 3.9; its rows: " + ", ".join(keys))
        self.assertIsInstance(error, LookupError)

    def test_an_unknown_name(self):
        with self.assertRaises(KeyError) as raised:
            tables.deliverable_for("nosuch")
        self.assertNotIsInstance(raised.exception, tables.NoRow)


def version_list(versions):
    """"3.6, 3.8 and 3.10", the README's way of listing."""
    versions = list(versions)
    return ", ".join(versions[:-1]) + " and " + versions[-1] if len(versions) > 1 else versions[0]


def by_version(versions):
    return sorted(set(versions), key=lambda v: tuple(int(part) for part in v.split(".")))


class Readme(unittest.TestCase):
    """The README's list of interpreters, as the tables have it."""

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(ROOT, "README.md")) as readme:
            cls.text = re.sub(r"\s+", " ", readme.read())

    def test_interpreters_and_what_they_do(self):
        rows = tables.deliverables().values()
        releases = version_list(tables.interpreters().values())
        targets = version_list(by_version(row.python for row in rows))
        sentence = ("with these CPython releases installed by pyenv (`build/interpreters.txt` "
                    "lists them): %s. The deliverables' target versions %s build and test them; "
                    "the version tests load every library into each of the others."
                    % (releases, targets))
        self.assertIn(sentence, self.text)

    def test_every_version_of_the_table_has_a_release(self):
        installed = tables.interpreters()
        for row in tables.deliverables().values():
            self.assertIn(row.python, installed, row.key)


if __name__ == "__main__":
    unittest.main()
