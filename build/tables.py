"""Reads the two tables of build/ (deliverables.txt, interpreters.txt), the
same files that the build reads through build/tables.cmake, and names the
build's outputs of each deliverable as the build lays them out.

Standard library only; runs on every interpreter of the tables, 3.6 included.
"""

import collections
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(os.path.dirname(HERE), "out")

_COLUMNS = "module native python profile glibc board system switches"

Deliverable = collections.namedtuple("Deliverable", _COLUMNS + " key system_slug")
Deliverable.__doc__ = """One row of deliverables.txt.

`key` ("pellory-py3.11") names the row: one module has a row per Python.
`system_slug` is the system lower-cased without spaces ("debian12").
`switches` is a tuple of switch names."""


class NoRow(LookupError):
    """A module has no row for the Python version asked for; `rows` are the
    ones it has."""

    def __init__(self, module, python, rows):
        self.module, self.python, self.rows = module, python, rows
        LookupError.__init__(self, "%s has no row for Python %s; its rows: %s" % (
            module, python, ", ".join(row.key for row in rows)))


def _rows(name, columns, directory):
    with open(os.path.join(directory, name)) as table:
        for line in table:
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            cells = [cell.strip() for cell in line.split("|")]
            if len(cells) != columns:
                raise ValueError("%s: %d columns instead of %d in: %s"
                                 % (name, len(cells), columns, line.rstrip()))
            yield cells


def deliverable_key(module, python):
    return "%s-py%s" % (module, python)


def system_slug(system):
    return system.lower().replace(" ", "")


def deliverables(directory=HERE):
    """Key ("pellory-py3.11") -> Deliverable, in table order, of the tables
    in `directory` (default build/)."""
    table = collections.OrderedDict()
    for cells in _rows("deliverables.txt", len(_COLUMNS.split()), directory):
        module, python, system = cells[0], cells[2], cells[6]
        row = Deliverable(*cells, key=deliverable_key(module, python),
                          system_slug=system_slug(system))
        if row.key in table:
            raise ValueError("deliverables.txt: two rows of %s for Python %s"
                             % (module, python))
        table[row.key] = row._replace(switches=tuple(row.switches.split()))
    return table


def running_python():
    return "%d.%d" % sys.version_info[:2]


def deliverable_for(name, python=None):
    """The row that `name` names: a key, or a module together with `python`
    (X.Y, default the running interpreter's). Raises KeyError for a name
    that is neither, NoRow for a module without a row for that Python."""
    table = deliverables()
    if name in table:
        return table[name]
    rows = [row for row in table.values() if row.module == name]
    if not rows:
        raise KeyError("no deliverable or module %r in deliverables.txt" % name)
    python = python or running_python()
    for row in rows:
        if row.python == python:
            return row
    raise NoRow(name, python, rows)


def interpreters(directory=HERE):
    """Version ("3.11") -> the pyenv release installed for it ("3.11.7")."""
    return collections.OrderedDict(_rows("interpreters.txt", 2, directory))


# --- outputs, as build/tables.cmake names them ------------------------------

def output_dir(row, variant="host"):
    """out/<variant>/<key>: a deliverable's library and stub."""
    return os.path.join(OUT, variant, row.key)


def library(row, variant="host"):
    return os.path.join(output_dir(row, variant), row.module + ".so")


def stub(row, variant="host"):
    return os.path.join(output_dir(row, variant), row.module + ".pyi")


def checksums():
    """out/aarch64/SHA256SUMS, whose lines name <key>/<module>.so."""
    return os.path.join(OUT, "aarch64", "SHA256SUMS")


def checksummed_name(row):
    return "%s/%s.so" % (row.key, row.module)


def engine_dir(row, variant="host"):
    """The demo engine built for a deliverable: out/engine/<key> on the
    host, out/aarch64/engine/<key> for the boards."""
    if variant == "host":
        return os.path.join(OUT, "engine", row.key)
    return os.path.join(OUT, variant, "engine", row.key)


def demo_dir(row):
    """The example program's package folders: out/demo/<key>."""
    return os.path.join(OUT, "demo", row.key)


def archive_base(row, version, kind=""):
    """<module>-<version>-<system_slug>-aarch64[-<kind>], the name of an
    archive for the board and of the one folder it holds."""
    base = "%s-%s-%s-aarch64" % (row.module, version, row.system_slug)
    return base + "-" + kind if kind else base


def archive(row, version, kind=""):
    return os.path.join(OUT, "dist", archive_base(row, version, kind) + ".tar.gz")
