"""The README's table of deliverables against the AArch64 libraries built.

The size column of README.md's "Deliverables" table is written by hand; the
sizes are deterministic, so it must name each built library's text and data
exactly, as the benchmark's size measure (bench/run.py) reads them, with one
row for each row of build/deliverables.txt and no other.

Run for all deliverables at once, after the cross build.
"""

import os
import re
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'bench'))
sys.path.insert(0, os.path.join(ROOT, 'build'))

import run  # noqa: E402  (the benchmark: its size measure)
import tables  # noqa: E402

SIZE_COLUMN = 'size (text + data)'
SIZE = re.compile(r'^(\d+) \+ (\d+) bytes$')


def cells(line):
    return [cell.strip().strip('`') for cell in line.strip().strip('|').split('|')]


def deliverables_table(text):
    """The rows of the first table under "## Deliverables" as dicts keyed by
    its header's cells."""
    section = text.split('\n## Deliverables\n', 1)[1].split('\n## ', 1)[0].splitlines()
    first = next(i for i, line in enumerate(section) if line.startswith('|'))
    lines = []
    for line in section[first:]:
        if not line.startswith('|'):
            break
        lines.append(line)
    header = cells(lines[0])
    return [dict(zip(header, cells(line))) for line in lines[2:]]


def readme_sizes(text):
    """(module, Python) -> (text, data) from the README's table."""
    sizes = {}
    for row in deliverables_table(text):
        match = SIZE.match(row[SIZE_COLUMN])
        if match is None:
            raise ValueError('README: size cell {!r} of {} is not "<text> + <data> bytes"'.format(
                row[SIZE_COLUMN], row['module']))
        key = (row['module'], row['Python'])
        if key in sizes:
            raise ValueError('README: two rows of {} for Python {}'.format(*key))
        sizes[key] = (int(match.group(1)), int(match.group(2)))
    return sizes


class ReadmeParsing(unittest.TestCase):
    """The reading itself, on a small table: a fault here would let any
    README pass."""

    TABLE = '\n'.join((
        '# Title', '', '## Deliverables', '',
        '| module | file | Python | size (text + data) |',
        '| --- | --- | --- | --- |',
        '| `alpha` | `alpha.so` | 3.11 | 100 + 20 bytes |',
        '| `alpha` | `alpha.so` | 3.13 | 101 + 21 bytes |',
        '', '| other | table |', '| --- | --- |', '| x | y |',
        '', '## Next', '', '| module | Python | size (text + data) |', '| --- | --- | --- |',
        '| beta | 3.6 | 1 + 2 bytes |', ''))

    def test_the_first_table_of_the_deliverables_section_keyed_by_module_and_python(self):
        self.assertEqual(readme_sizes(self.TABLE), {('alpha', '3.11'): (100, 20), ('alpha', '3.13'): (101, 21)})

    def test_a_cell_not_in_the_form_fails(self):
        for cell in ('100+20 bytes', '100 + 20', '100 + 20 B', '+ 20 bytes'):
            with self.subTest(cell=cell):
                with self.assertRaisesRegex(ValueError, 'size cell'):
                    readme_sizes(self.TABLE.replace('100 + 20 bytes', cell))

    def test_a_second_row_of_the_same_module_and_python_fails(self):
        with self.assertRaisesRegex(ValueError, 'two rows of alpha for Python 3.11'):
            readme_sizes(self.TABLE.replace('| 3.13 |', '| 3.11 |'))


class ReadmeSizes(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        with open(os.path.join(ROOT, 'README.md')) as readme:
            cls.readme = readme_sizes(readme.read())
        cls.deliverables = list(tables.deliverables().values())

    def test_one_row_for_each_deliverable(self):
        self.assertEqual(sorted(self.readme), sorted((d.module, d.python) for d in self.deliverables))

    def test_each_row_names_the_built_library_s_text_and_data(self):
        for deliverable in self.deliverables:
            with self.subTest(deliverable=deliverable.key):
                built = run.aarch64_size(deliverable)
                self.assertIsNotNone(built, '{} not built'.format(tables.library(deliverable, 'aarch64')))
                self.assertEqual(self.readme.get((deliverable.module, deliverable.python)), built,
                                 'README size of {} (text, data) against the built library'.format(
                                     deliverable.key))


if __name__ == '__main__':
    unittest.main()
