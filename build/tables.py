"""Reads the two tables of build/ (deliverables.txt, interpreters.txt), the
same files that the build reads through build/tables.cmake.

Standard library only; runs on every interpreter of the tables, 3.6 included.
"""

import collections
import os

HERE = os.path.dirname(os.path.abspath(__file__))

Deliverable = collections.namedtuple(
    "Deliverable",
    "module native python profile glibc board system switches loaded_under")
Deliverable.__doc__ = """One row of deliverables.txt.

`switches` is a tuple of switch names; `loaded_under` maps each other
interpreter version ("3.12") that the version tests load the host library
into to the symbol its dynamic loader misses, or None when it loads."""


def _rows(name, columns):
    with open(os.path.join(HERE, name)) as table:
        for line in table:
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            cells = [cell.strip() for cell in line.split("|")]
            if len(cells) != columns:
                raise ValueError("%s: %d columns instead of %d in: %s"
                                 % (name, len(cells), columns, line.rstrip()))
            yield cells


def _loaded_under(cell):
    loads = collections.OrderedDict()
    for entry in cell.split():
        version, _, symbol = entry.partition("=")
        loads[version] = symbol or None
    return loads


def deliverables():
    """Module name -> Deliverable, in table order."""
    table = collections.OrderedDict()
    for cells in _rows("deliverables.txt", len(Deliverable._fields)):
        row = Deliverable(*cells)
        table[row.module] = row._replace(
            switches=tuple(row.switches.split()),
            loaded_under=_loaded_under(row.loaded_under))
    return table


def interpreters():
    """Version ("3.11") -> the pyenv release installed for it ("3.11.7")."""
    return collections.OrderedDict(_rows("interpreters.txt", 2))
